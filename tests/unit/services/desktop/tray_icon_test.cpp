/*
 * Checks a tray icon class whose slot, virtual methods and signals can each be given a handler at
 * run time, and the guarded reference through which it is used. Handlers go in by
 * ConnectTriggerSlot or ConnectHook and are looked up when a call arrives; with none present, the
 * base class acts. The guarded reference does not own the icon: tests delete it themselves or
 * leave that to a parent, and copies of the reference turn null together with it. A trigger from a
 * foreign thread is queued for the main thread, so the tests run the event loop or send posted
 * events where work is deferred.
 */
#include "services/desktop/tray_icon.hpp"

#include <gtest/gtest.h>

#include <QEvent>
#include <QMetaMethod>
#include <QMetaType>
#include <QThread>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

#include "services/desktop/qt_test_support.hpp"

namespace {

using desktop::GuardedTrayIcon;
using desktop::NewQSystemTrayIconWithCustomSlot;
namespace hooks = desktop::hooks;

class TrayIconTest : public ::testing::Test {
protected:
    testing_support::OffscreenApp qt;
};

TEST_F(TrayIconTest, TriggerSlotRunsTheCombinedHandlersInOrderUntilDisconnected) {
    auto tray = NewQSystemTrayIconWithCustomSlot();
    std::vector<std::string> calls;

    tray.TriggerSlot();  // no handler: nothing happens
    tray.ConnectTriggerSlot([&] { calls.push_back("first"); });
    // A second connect adds to the first handler and does not replace it; one disconnect then
    // removes both.
    tray.ConnectTriggerSlot([&] { calls.push_back("second"); });
    tray.TriggerSlot();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

    tray.DisconnectTriggerSlot();
    tray.TriggerSlot();
    EXPECT_EQ(calls.size(), 2u);

    // The handler table is consulted at each call, also for a call by name.
    tray.ConnectTriggerSlot([&] { calls.push_back("third"); });
    // Goes through Qt's lookup by name, so it also proves that the slot is visible in the
    // meta-object.
    QMetaObject::invokeMethod(tray.get(), "triggerSlot");
    EXPECT_EQ(calls.back(), "third");
    // The reference does not own the icon and the icon has no parent, so the test has to delete
    // it.
    delete tray.get();
}

// Shows the hand-over between threads: the trigger returns at once in the other thread, and its
// handler runs later in the thread the application lives in.
TEST_F(TrayIconTest, TriggerFromAnotherThreadRunsOnTheMainThreadOnceTheLoopRuns) {
    auto tray = NewQSystemTrayIconWithCustomSlot();
    QThread* ranOn = nullptr;
    int runs = 0;
    tray.ConnectTriggerSlot([&] {
        ranOn = QThread::currentThread();
        // A plain int is enough, because the handler runs on the main thread, where it is also
        // read.
        ++runs;
        QCoreApplication::quit();
    });

    std::thread other([tray] { tray.TriggerSlot(); });
    // After the join the trigger has surely been issued, so a count of 0 means it was queued and
    // not merely late.
    other.join();
    EXPECT_EQ(runs, 0) << "a trigger from another thread must not run before the loop";

    // Ends the loop with 1 if the trigger never arrives; the handler's quit() gives 0.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(qt.app().exec(), 0) << "the queued trigger never ran";
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, qt.app().thread());
    delete tray.get();
}

TEST_F(TrayIconTest, MetaObjectHasTheOneSlotAndTheTypesAreRegisteredOnce) {
    auto first = NewQSystemTrayIconWithCustomSlot();
    const QMetaObject* meta = first.get()->metaObject();
    EXPECT_STREQ(meta->className(), "QSystemTrayIconWithCustomSlot");
    EXPECT_EQ(meta->superClass(), &QSystemTrayIcon::staticMetaObject);
    // methodCount includes inherited methods and methodOffset is where the class's own begin, so
    // the difference counts what this class adds. The property and enumerator checks below use
    // equality of the two to show that nothing was added.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 1);
    QMetaMethod slot = meta->method(meta->methodOffset());
    EXPECT_EQ(slot.methodSignature(), "triggerSlot()");
    EXPECT_EQ(slot.methodType(), QMetaMethod::Slot);
    EXPECT_EQ(slot.access(), QMetaMethod::Public);
    EXPECT_EQ(slot.returnType(), QMetaType::Void);
    EXPECT_EQ(meta->propertyCount(), meta->propertyOffset());
    EXPECT_EQ(meta->enumeratorCount(), meta->enumeratorOffset());

    struct Cast {
        const char* name;
        bool isObject;
    };
    // Covers the class itself, two ancestors, an unrelated class and a null name; the last two
    // must give null.
    for (const Cast& c : {Cast{"QSystemTrayIconWithCustomSlot", true}, Cast{"QSystemTrayIcon", true},
                          Cast{"QObject", true}, Cast{"QWidget", false}, Cast{nullptr, false}}) {
        void* cast = first.get()->qt_metacast(c.name);
        EXPECT_EQ(cast != nullptr, c.isObject) << (c.name ? c.name : "null name");
        if (c.isObject) {
            EXPECT_EQ(static_cast<QObject*>(cast), first.get());
        }
    }

    const int id = QSystemTrayIconWithCustomSlot::PointerMetaTypeId();
    auto second = NewQSystemTrayIconWithCustomSlot();
    // Creating a second icon must not register the pointer type again, so the id stays the same.
    EXPECT_EQ(QSystemTrayIconWithCustomSlot::PointerMetaTypeId(), id);
    EXPECT_EQ(QMetaType::type("QSystemTrayIconWithCustomSlot*"), id);
    EXPECT_TRUE(QMetaType::typeFlags(id) & QMetaType::PointerToQObject);
    EXPECT_EQ(QMetaType::metaObjectForType(id), &QSystemTrayIconWithCustomSlot::staticMetaObject);
    // Holds where pointers have 64 bits, since quintptr is an unsigned 64-bit integer there.
    EXPECT_EQ(QMetaType::type("quintptr"), QMetaType::ULongLong);
    delete first.get();
    delete second.get();
}

TEST_F(TrayIconTest, HooksRunTheirHandlerOrFallBackToTheBaseClass) {
    auto tray = NewQSystemTrayIconWithCustomSlot();
    QSystemTrayIconWithCustomSlot& object = *tray.get();
    QEvent userEvent(QEvent::User);

    // event: without a handler the base answer (false for an event it does not
    // know, true for a user event, which it hands on to customEvent), with one
    // the handler's.
    QEvent unknownEvent(QEvent::None);
    int customEvents = 0;
    object.ConnectHook(hooks::CustomEvent, std::function<void(QEvent*)>([&](QEvent*) { ++customEvents; }));
    EXPECT_FALSE(object.event(&unknownEvent));
    EXPECT_TRUE(object.event(&userEvent));
    EXPECT_EQ(customEvents, 1);
    // This handler reverses both base answers, true for None and false for User, so the results
    // below cannot come from the base class.
    object.ConnectHook(hooks::Event, std::function<bool(QEvent*)>([](QEvent* e) { return e->type() == QEvent::None; }));
    EXPECT_TRUE(object.event(&unknownEvent));
    EXPECT_FALSE(object.event(&userEvent));
    // EventDefault goes round the handler that is still connected and gives the base answer.
    EXPECT_FALSE(object.EventDefault(&unknownEvent));
    object.DisconnectHook("event");
    EXPECT_FALSE(object.event(&unknownEvent));
    // Still 1: while the handler was in place, the user event did not reach the base class and so
    // was not handed on to customEvent.
    EXPECT_EQ(customEvents, 1);

    // show/hide through the class fall back to the base setVisible.
    object.show();
    EXPECT_TRUE(object.isVisible());
    object.hide();
    EXPECT_FALSE(object.isVisible());

    // With a "show" handler the class's own show runs only the handler, while
    // a call through the base class reaches the base slot.
    int shows = 0;
    object.ConnectHook(hooks::Show, std::function<void()>([&] { ++shows; }));
    object.show();
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(object.isVisible());
    // QSystemTrayIcon::show is not virtual, so the static type of the reference decides which show
    // runs.
    static_cast<QSystemTrayIcon&>(object).show();
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(object.isVisible());

    // Base signals reach the handler registered under their name.
    std::vector<QSystemTrayIcon::ActivationReason> reasons;
    emit object.activated(QSystemTrayIcon::Trigger);  // no handler yet
    object.ConnectHook(hooks::Activated, std::function<void(QSystemTrayIcon::ActivationReason)>(
                                             [&](auto reason) { reasons.push_back(reason); }));
    emit object.activated(QSystemTrayIcon::DoubleClick);
    // The Trigger emission came before the handler was connected and is not replayed, so one
    // reason is recorded.
    EXPECT_EQ(reasons, (std::vector{QSystemTrayIcon::DoubleClick}));
    delete tray.get();
}

TEST_F(TrayIconTest, GuardedReferenceGoesNullOnDestructionAndOnDeleteLaterDefault) {
    QEvent userEvent(QEvent::User);

    // Destroyed: the "destroyed" handler gets the object, every other handler is gone.
    auto destroyedTray = NewQSystemTrayIconWithCustomSlot();
    // The copy refers to the same icon and has to notice a deletion made through the other
    // reference.
    GuardedTrayIcon copy = destroyedTray;
    QObject* seen = nullptr;
    int triggers = 0;
    destroyedTray.ConnectTriggerSlot([&] { ++triggers; });
    destroyedTray.get()->ConnectHook(hooks::Destroyed, std::function<void(QObject*)>([&](QObject* o) { seen = o; }));
    // Saved beforehand, since the reference is null after the deletion; from then on the pointer
    // is compared and never followed.
    QObject* address = destroyedTray.get();
    delete destroyedTray.get();
    EXPECT_EQ(seen, address);
    EXPECT_TRUE(copy.IsNull());
    // Calls on a null reference do nothing: no handler runs or is added, and Call returns a value
    // that tests false.
    copy.TriggerSlot();
    copy.ConnectTriggerSlot([&] { ++triggers; });
    EXPECT_FALSE(copy.Call(&QSystemTrayIconWithCustomSlot::EventDefault, &userEvent));
    EXPECT_EQ(triggers, 0);

    // DeleteLaterDefault: null at once, the object itself goes with the next loop pass.
    auto laterTray = NewQSystemTrayIconWithCustomSlot();
    bool gone = false;
    QObject::connect(laterTray.get(), &QObject::destroyed, [&] { gone = true; });
    laterTray.Call(&QSystemTrayIconWithCustomSlot::DeleteLaterDefault);
    EXPECT_TRUE(laterTray.IsNull());
    EXPECT_FALSE(gone);
    laterTray.TriggerSlot();
    // No event loop runs here, so the deferred deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone);

    // A parent takes the object with it.
    auto parent = std::make_unique<QObject>();
    auto child = NewQSystemTrayIconWithCustomSlot(parent.get());
    EXPECT_EQ(child.get()->parent(), parent.get());
    parent.reset();
    EXPECT_TRUE(child.IsNull());
}

}  // namespace
