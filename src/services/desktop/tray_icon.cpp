/*
 * Lets handlers supplied at run time replace the behaviour of a Qt tray icon, and provides a
 * reference that turns null when the icon goes away. A call enters an override or one of the
 * class's own methods, Dispatch looks up a handler by hook name, and either that handler or the
 * matching Default method runs. Base signals take a similar path through lambdas connected in
 * Construct, but have no fallback. The handler table and the guard are shared objects, so the
 * `destroyed` lambda and the guarded references can still use them after the icon's own members
 * are gone. Construct has to run first, because the other methods use both without a null check.
 */
#include "services/desktop/tray_icon.hpp"

#include <QChildEvent>
#include <QEvent>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QTimerEvent>

namespace desktop {

namespace {

// Runs the handler registered under `hook`, or `fallback` with the same
// arguments when there is none.
template <class R, class... Params, class Fallback, class... Args>
R Dispatch(const QSystemTrayIconWithCustomSlot& object, Hook<R(Params...)> hook, Fallback&& fallback, Args&&... args) {
    // HandlerOf returns a copy, so the table lock is free while the handler runs, and a handler
    // that removes itself stays alive until it returns. A handler replaces the base behaviour
    // completely; to keep it, the handler must call the matching Default method itself.
    if (auto handler = object.HandlerOf(hook)) return handler(std::forward<Args>(args)...);
    return fallback(std::forward<Args>(args)...);
}

}  // namespace
}  // namespace desktop

using desktop::Dispatch;
namespace hooks = desktop::hooks;

// Virtual calls made inside the base constructor stay in the base class, so no override can run
// before Construct has made the table.
QSystemTrayIconWithCustomSlot::QSystemTrayIconWithCustomSlot(QObject* parent) : QSystemTrayIcon(parent) { Construct(); }

QSystemTrayIconWithCustomSlot::QSystemTrayIconWithCustomSlot(const QIcon& icon, QObject* parent)
    : QSystemTrayIcon(icon, parent) {
    Construct();
}

QSystemTrayIconWithCustomSlot::~QSystemTrayIconWithCustomSlot() {
    // From here on the object is no longer whole: no reference may reach it,
    // not even from another thread before `destroyed` has been emitted.
    std::lock_guard lock(guard_->mutex);
    // The lock makes destruction wait for an operation that another thread is running through
    // GuardedTrayIcon::Call; later calls find null and do nothing.
    guard_->object = nullptr;
}

int QSystemTrayIconWithCustomSlot::PointerMetaTypeId() {
    // The static local makes the registration happen once, even if several threads arrive here
    // together.
    static const int id = qRegisterMetaType<QSystemTrayIconWithCustomSlot*>("QSystemTrayIconWithCustomSlot*");
    return id;
}

void QSystemTrayIconWithCustomSlot::Construct() {
    // The table exists before anything below can reach an override.
    handlers_ = std::make_shared<Handlers>();
    // The guard must be filled before the `destroyed` lambda below copies it. It is also what the
    // guarded references share.
    guard_ = std::make_shared<desktop::detail::TrayIconGuard>();
    guard_->object = this;

    qRegisterMetaType<quintptr>("quintptr");
    PointerMetaTypeId();

    // Hooks on the base signals. The handlers are looked up at each emission.
    connect(this, &QSystemTrayIcon::activated, this, [this](ActivationReason reason) {
        if (auto handler = HandlerOf(hooks::Activated)) handler(reason);
    });
    connect(this, &QSystemTrayIcon::messageClicked, this, [this] {
        if (auto handler = HandlerOf(hooks::MessageClicked)) handler();
    });
    connect(this, &QObject::objectNameChanged, this, [this](const QString& name) {
        if (auto handler = HandlerOf(hooks::ObjectNameChanged)) handler(name);
    });
    // `destroyed` comes from the QObject destructor, after this class's members
    // are gone: the lambda keeps the table and the guard alive until then.
    connect(this, &QObject::destroyed, [handlers = handlers_, guard = guard_](QObject* object) {
        // The handler is copied out under the lock and called at the end with no lock held, so it
        // may use the guarded reference freely.
        std::function<void(QObject*)> onDestroyed;
        {
            std::lock_guard lock(handlers->mutex);
            if (auto it = handlers->table.find(hooks::Destroyed.name); it != handlers->table.end()) {
                onDestroyed = std::any_cast<std::function<void(QObject*)>>(it->second);
            }
            // Clearing the table releases whatever the handlers captured, even if something else
            // still holds the table.
            handlers->table.clear();
        }
        {
            std::lock_guard lock(guard->mutex);
            guard->object = nullptr;
        }
        // Only the QObject part is left at this point, so a handler may use the pointer as an
        // identity but must not cast it back to the tray class.
        if (onDestroyed) onDestroyed(object);
    });
}

void QSystemTrayIconWithCustomSlot::DisconnectHook(std::string_view name) {
    std::lock_guard lock(handlers_->mutex);
    // A name without a handler is simply ignored. The lookup takes the string_view as it is,
    // thanks to the map's transparent comparison, and a handler already copied out for a running
    // call still finishes.
    if (auto it = handlers_->table.find(name); it != handlers_->table.end()) {
        handlers_->table.erase(it);
    }
}

void QSystemTrayIconWithCustomSlot::ConnectTriggerSlot(std::function<void()> handler) {
    std::lock_guard lock(handlers_->mutex);
    // The index operator inserts an empty value when there is no entry, so has_value tells a first
    // handler from a later one.
    auto& slot = handlers_->table[hooks::TriggerSlot.name];
    if (slot.has_value()) {
        auto earlier = std::any_cast<std::function<void()>>(slot);
        // Each call wraps what is already there: connecting A, B and C stores ((A, B), C), which
        // runs A, then B, then C. The explicit std::function type matters, because HandlerOf casts
        // to exactly that type and a bare lambda stored here would make the cast throw.
        slot = std::function<void()>([earlier = std::move(earlier), later = std::move(handler)] {
            earlier();
            later();
        });
    } else {
        slot = std::move(handler);
    }
}

void QSystemTrayIconWithCustomSlot::DisconnectTriggerSlot() { DisconnectHook(hooks::TriggerSlot.name); }

void QSystemTrayIconWithCustomSlot::TriggerSlot() {
    // The slot is found by its name at run time, so the string must match the declared slot; a
    // mismatch would not stop the build.
    QMetaObject::invokeMethod(this, "triggerSlot", Qt::AutoConnection);
}

void QSystemTrayIconWithCustomSlot::triggerSlot() {
    // The lookup happens on delivery, not when TriggerSlot was called: a handler removed while the
    // call was queued does not run, and one added meanwhile does.
    if (auto handler = HandlerOf(hooks::TriggerSlot)) handler();
}

// Hooks of the class's own.

void QSystemTrayIconWithCustomSlot::show() {
    Dispatch(*this, hooks::Show, [this] { ShowDefault(); });
}

void QSystemTrayIconWithCustomSlot::hide() {
    Dispatch(*this, hooks::Hide, [this] { HideDefault(); });
}

void QSystemTrayIconWithCustomSlot::setVisible(bool visible) {
    Dispatch(
        *this, hooks::SetVisible, [this](bool v) { SetVisibleDefault(v); }, visible);
}

void QSystemTrayIconWithCustomSlot::showMessage(const QString& title, const QString& message,
                                                QSystemTrayIcon::MessageIcon icon, int millisecondsTimeoutHint) {
    Dispatch(
        *this, hooks::ShowMessage,
        [this](const QString& t, const QString& m, MessageIcon i, int ms) { ShowMessageDefault(t, m, i, ms); }, title,
        message, icon, millisecondsTimeoutHint);
}

void QSystemTrayIconWithCustomSlot::showMessage(const QString& title, const QString& message, const QIcon& icon,
                                                int millisecondsTimeoutHint) {
    // This overload has a hook name of its own, "showMessage2", so a handler for the other
    // overload never sees messages that carry a QIcon.
    Dispatch(
        *this, hooks::ShowMessage2,
        [this](const QString& t, const QString& m, const QIcon& i, int ms) { ShowMessage2Default(t, m, i, ms); }, title,
        message, icon, millisecondsTimeoutHint);
}

void QSystemTrayIconWithCustomSlot::deleteLater() {
    // With a handler registered, nothing is deleted and the guarded references stay valid unless
    // that handler calls DeleteLaterDefault.
    Dispatch(*this, hooks::DeleteLater, [this] { DeleteLaterDefault(); });
}

// Overrides of QObject.

bool QSystemTrayIconWithCustomSlot::event(QEvent* event) {
    // A deferred delete destroys the object inside the default: nothing of the
    // object is touched after it returns.
    return Dispatch(
        *this, hooks::Event, [this](QEvent* e) { return EventDefault(e); }, event);
}

bool QSystemTrayIconWithCustomSlot::eventFilter(QObject* watched, QEvent* event) {
    // A result of true, from the handler or the default, keeps the event from reaching the watched
    // object.
    return Dispatch(
        *this, hooks::EventFilter, [this](QObject* w, QEvent* e) { return EventFilterDefault(w, e); }, watched, event);
}

// Qt reaches timerEvent, childEvent and customEvent through QObject's event(). An Event handler
// that does not pass events on to EventDefault therefore silences these three hooks too.
void QSystemTrayIconWithCustomSlot::timerEvent(QTimerEvent* event) {
    Dispatch(
        *this, hooks::TimerEvent, [this](QTimerEvent* e) { TimerEventDefault(e); }, event);
}

void QSystemTrayIconWithCustomSlot::childEvent(QChildEvent* event) {
    Dispatch(
        *this, hooks::ChildEvent, [this](QChildEvent* e) { ChildEventDefault(e); }, event);
}

void QSystemTrayIconWithCustomSlot::customEvent(QEvent* event) {
    Dispatch(
        *this, hooks::CustomEvent, [this](QEvent* e) { CustomEventDefault(e); }, event);
}

// The connections made in Construct already arrive here, before any handler can be registered, and
// so take the default.
void QSystemTrayIconWithCustomSlot::connectNotify(const QMetaMethod& signal) {
    Dispatch(
        *this, hooks::ConnectNotify, [this](const QMetaMethod& s) { ConnectNotifyDefault(s); }, signal);
}

void QSystemTrayIconWithCustomSlot::disconnectNotify(const QMetaMethod& signal) {
    Dispatch(
        *this, hooks::DisconnectNotify, [this](const QMetaMethod& s) { DisconnectNotifyDefault(s); }, signal);
}

// The base class's behaviour.

bool QSystemTrayIconWithCustomSlot::EventDefault(QEvent* event) { return QSystemTrayIcon::event(event); }

bool QSystemTrayIconWithCustomSlot::EventFilterDefault(QObject* watched, QEvent* event) {
    return QObject::eventFilter(watched, event);
}

// The base function is protected; this public method is how a handler outside the class can still
// run it.
void QSystemTrayIconWithCustomSlot::TimerEventDefault(QTimerEvent* event) { QObject::timerEvent(event); }

void QSystemTrayIconWithCustomSlot::ChildEventDefault(QChildEvent* event) { QObject::childEvent(event); }

void QSystemTrayIconWithCustomSlot::CustomEventDefault(QEvent* event) { QObject::customEvent(event); }

void QSystemTrayIconWithCustomSlot::ConnectNotifyDefault(const QMetaMethod& signal) { QObject::connectNotify(signal); }

void QSystemTrayIconWithCustomSlot::DisconnectNotifyDefault(const QMetaMethod& signal) {
    QObject::disconnectNotify(signal);
}

// This goes straight to the base setVisible, so a handler for the SetVisible hook is not consulted
// when show falls back to its default.
void QSystemTrayIconWithCustomSlot::ShowDefault() { QSystemTrayIcon::setVisible(true); }

void QSystemTrayIconWithCustomSlot::HideDefault() { QSystemTrayIcon::setVisible(false); }

void QSystemTrayIconWithCustomSlot::SetVisibleDefault(bool visible) { QSystemTrayIcon::setVisible(visible); }

void QSystemTrayIconWithCustomSlot::ShowMessageDefault(const QString& title, const QString& message,
                                                       QSystemTrayIcon::MessageIcon icon, int millisecondsTimeoutHint) {
    QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
}

void QSystemTrayIconWithCustomSlot::ShowMessage2Default(const QString& title, const QString& message, const QIcon& icon,
                                                        int millisecondsTimeoutHint) {
    QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
}

void QSystemTrayIconWithCustomSlot::DeleteLaterDefault() {
    QSystemTrayIcon::deleteLater();
    // The object itself lives on until the event loop handles the deferred delete, but references
    // give null from here on. The mutex is recursive, so this also works when the method was
    // reached through GuardedTrayIcon::Call, which already holds it.
    std::lock_guard lock(guard_->mutex);
    guard_->object = nullptr;
}

namespace desktop {

// The guarded reference.

bool GuardedTrayIcon::IsNull() const { return get() == nullptr; }

QSystemTrayIconWithCustomSlot* GuardedTrayIcon::get() const {
    // A default-constructed reference has no guard and counts as null, just like one whose object
    // is gone.
    if (!guard_) return nullptr;
    std::lock_guard lock(guard_->mutex);
    // The lock ends with this return and does not protect the pointer afterwards. On the object's
    // own thread that is enough, since the object is destroyed there.
    return guard_->object;
}

GuardedTrayIcon NewQSystemTrayIconWithCustomSlot(QObject* parent) {
    auto* object = new QSystemTrayIconWithCustomSlot(parent);
    // The reference does not own the object: without a parent, the caller has to delete it.
    return GuardedTrayIcon(object->guard_);
}

}  // namespace desktop
