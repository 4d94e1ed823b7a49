#pragma once
// The program's tray object: a QSystemTrayIcon with one slot of its own,
// `triggerSlot`, whose behaviour is supplied at run time, and with its QObject
// hooks open to handlers supplied at run time. Each hook runs the handler
// registered on the object under the hook's name, and the base class's
// behaviour when there is none. The lookup is made at every call, so a handler
// connected or removed later takes effect at the next call.
//
// Threads: the object lives on the thread that made it (the main thread) and
// Qt calls every override, signal hook and the slot there. `TriggerSlot` may be
// called from any thread. The handler table is guarded by one lock that is held
// only while a handler is looked up, added or removed, never while one runs, so
// a handler may itself connect or remove handlers.
#include <QObject>
#include <QSystemTrayIcon>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class QChildEvent;
class QEvent;
class QMetaMethod;
class QTimerEvent;

// The class keeps its own name at global scope: it is the name its meta-object
// and its meta-type carry.
class QSystemTrayIconWithCustomSlot;

namespace desktop {

// Names a hook of the tray object together with the signature of its handler.
template <class Signature>
struct Hook {
    const char* name;
};

namespace hooks {
inline constexpr Hook<void()> TriggerSlot{"triggerSlot"};
inline constexpr Hook<bool(QEvent*)> Event{"event"};
inline constexpr Hook<bool(QObject*, QEvent*)> EventFilter{"eventFilter"};
inline constexpr Hook<void(QTimerEvent*)> TimerEvent{"timerEvent"};
inline constexpr Hook<void(QChildEvent*)> ChildEvent{"childEvent"};
inline constexpr Hook<void(QEvent*)> CustomEvent{"customEvent"};
inline constexpr Hook<void(const QMetaMethod&)> ConnectNotify{"connectNotify"};
inline constexpr Hook<void(const QMetaMethod&)> DisconnectNotify{"disconnectNotify"};
inline constexpr Hook<void()> Show{"show"};
inline constexpr Hook<void()> Hide{"hide"};
inline constexpr Hook<void(bool)> SetVisible{"setVisible"};
inline constexpr Hook<void(const QString&, const QString&, QSystemTrayIcon::MessageIcon, int)> ShowMessage{
    "showMessage"};
inline constexpr Hook<void(const QString&, const QString&, const QIcon&, int)> ShowMessage2{"showMessage2"};
inline constexpr Hook<void()> DeleteLater{"deleteLater"};
inline constexpr Hook<void(QSystemTrayIcon::ActivationReason)> Activated{"activated"};
inline constexpr Hook<void()> MessageClicked{"messageClicked"};
inline constexpr Hook<void(QObject*)> Destroyed{"destroyed"};
inline constexpr Hook<void(const QString&)> ObjectNameChanged{"objectNameChanged"};
}  // namespace hooks

class GuardedTrayIcon;

// Makes a tray object whose parent is `parent` (or none) and returns the
// guarded reference to it.
GuardedTrayIcon NewQSystemTrayIconWithCustomSlot(QObject* parent = nullptr);

namespace detail {
// What a guarded reference refers to: the object, or null once it is gone.
struct TrayIconGuard {
    std::recursive_mutex mutex;
    QSystemTrayIconWithCustomSlot* object = nullptr;
};
}  // namespace detail
}  // namespace desktop

class QSystemTrayIconWithCustomSlot : public QSystemTrayIcon {
    Q_OBJECT

public:
    explicit QSystemTrayIconWithCustomSlot(QObject* parent = nullptr);
    explicit QSystemTrayIconWithCustomSlot(const QIcon& icon, QObject* parent = nullptr);
    ~QSystemTrayIconWithCustomSlot() override;

    // The type id of "QSystemTrayIconWithCustomSlot*", registered once per process.
    static int PointerMetaTypeId();

    // Registers `handler` under the hook's name, replacing the one there.
    template <class Signature>
    void ConnectHook(desktop::Hook<Signature> hook, std::function<Signature> handler) {
        std::lock_guard lock(handlers_->mutex);
        handlers_->table[hook.name] = std::move(handler);
    }
    void DisconnectHook(std::string_view name);
    // The handler registered under the hook's name, or an empty function.
    template <class Signature>
    std::function<Signature> HandlerOf(desktop::Hook<Signature> hook) const {
        std::lock_guard lock(handlers_->mutex);
        auto it = handlers_->table.find(hook.name);
        if (it == handlers_->table.end()) return {};
        return std::any_cast<std::function<Signature>>(it->second);
    }

    // The "triggerSlot" handler: a second one is combined with the first, which
    // runs first.
    void ConnectTriggerSlot(std::function<void()> handler);
    // Removes the "triggerSlot" handler with every handler combined into it.
    void DisconnectTriggerSlot();
    // Invokes `triggerSlot` by name with the automatic connection type: at once
    // on the owning thread; from any other thread queued to the owning thread's
    // event loop, returning without waiting.
    void TriggerSlot();

    // Hooks of the class's own: they hide the base slots of the same names, so
    // only calls made through this type consult the handler table.
    void show();
    void hide();
    void setVisible(bool visible);
    void showMessage(const QString& title, const QString& message,
                     QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                     int millisecondsTimeoutHint = 10000);
    void showMessage(const QString& title, const QString& message, const QIcon& icon,
                     int millisecondsTimeoutHint = 10000);
    void deleteLater();

    // The base class's behaviour of each hook, bypassing the handler table.
    bool EventDefault(QEvent* event);
    bool EventFilterDefault(QObject* watched, QEvent* event);
    void TimerEventDefault(QTimerEvent* event);
    void ChildEventDefault(QChildEvent* event);
    void CustomEventDefault(QEvent* event);
    void ConnectNotifyDefault(const QMetaMethod& signal);
    void DisconnectNotifyDefault(const QMetaMethod& signal);
    void ShowDefault();
    void HideDefault();
    void SetVisibleDefault(bool visible);
    void ShowMessageDefault(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                            int millisecondsTimeoutHint);
    void ShowMessage2Default(const QString& title, const QString& message, const QIcon& icon,
                             int millisecondsTimeoutHint);
    // Schedules deletion; the guarded reference to the object becomes null at once.
    void DeleteLaterDefault();

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void triggerSlot();

protected:
    void timerEvent(QTimerEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void customEvent(QEvent* event) override;
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    friend desktop::GuardedTrayIcon desktop::NewQSystemTrayIconWithCustomSlot(QObject* parent);

    // Outlives the object until its `destroyed` signal has been handled.
    struct Handlers {
        mutable std::mutex mutex;
        std::map<std::string, std::any, std::less<>> table;
    };

    void Construct();

    std::shared_ptr<Handlers> handlers_;
    std::shared_ptr<desktop::detail::TrayIconGuard> guard_;
};

namespace desktop {

// A reference to the tray object that becomes null when the object is
// destroyed and, at once, when its deletion is scheduled through
// DeleteLaterDefault. Every operation through a null reference does nothing;
// those with a boolean result yield false. Copies share the same state and may
// be used from any thread for TriggerSlot; every other operation belongs on the
// object's thread.
class GuardedTrayIcon {
public:
    GuardedTrayIcon() = default;

    bool IsNull() const;
    // The object, or null. Only for use on the object's thread.
    QSystemTrayIconWithCustomSlot* get() const;
    explicit operator bool() const { return !IsNull(); }

    void ConnectTriggerSlot(std::function<void()> handler) const {
        Call(&QSystemTrayIconWithCustomSlot::ConnectTriggerSlot, std::move(handler));
    }
    void DisconnectTriggerSlot() const { Call(&QSystemTrayIconWithCustomSlot::DisconnectTriggerSlot); }
    void TriggerSlot() const { Call(&QSystemTrayIconWithCustomSlot::TriggerSlot); }

    // Calls an operation of the object while the reference holds it; through a
    // null reference the result is a value-initialised R (false for booleans).
    template <class R, class... Params, class... Args>
    R Call(R (QSystemTrayIconWithCustomSlot::*operation)(Params...), Args&&... args) const {
        if (!guard_) return R();
        std::lock_guard lock(guard_->mutex);
        if (!guard_->object) return R();
        return (guard_->object->*operation)(std::forward<Args>(args)...);
    }

private:
    friend GuardedTrayIcon NewQSystemTrayIconWithCustomSlot(QObject* parent);
    explicit GuardedTrayIcon(std::shared_ptr<detail::TrayIconGuard> guard) : guard_(std::move(guard)) {}

    std::shared_ptr<detail::TrayIconGuard> guard_;
};

}  // namespace desktop
