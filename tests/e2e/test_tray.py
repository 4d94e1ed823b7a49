"""The program's tray: one opening of the browser per start, and an orderly end."""
import time


def test_browser_opens_once_when_the_server_answers_and_sigterm_quits(corvane):
    expected = ["http://localhost:%d/" % corvane.port]
    deadline = time.time() + 10
    while time.time() < deadline and not corvane.opened_urls():
        time.sleep(0.1)
    assert corvane.opened_urls() == expected

    # After the stop nothing more can be opened: the watcher opened once and
    # asked nothing after that.
    assert corvane.stop() == 0
    output = corvane.output()
    assert output.count("Corvane Up and Running!") == 1
    assert "Checking if Corvane started..." not in output.split("Corvane Up and Running!")[1]
    assert corvane.opened_urls() == expected
    assert "Hide Systray" in output
