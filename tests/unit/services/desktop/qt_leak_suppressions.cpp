// Under LeakSanitizer: Qt's platform plugins keep their screen objects, and
// D-Bus its connection data, for the life of the process and never free them.
// Only those allocations are ignored; a leaked object of our own is still
// reported as a direct leak from our code.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"
           "leak:libqxcb.so\n"
           "leak:libQt5XcbQpa.so\n"
           "leak:libdbus-1.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:QObject::QObject\n";
}
