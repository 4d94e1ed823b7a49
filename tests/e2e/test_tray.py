"""The program's tray: one opening of the browser per start, and an orderly end."""
import time


def test_browser_opens_once_when_the_server_answers_and_sigterm_quits(corvane):
    expected = ["http://localhost:%d/" % corvane.port]
    deadline = time.time() + 10
    while time.time() < deadline and not corvane.opened_urls():
        time.sleep(0.1)
    assert corvane.opened_urls() == expected
    time.sleep(2.5)  # the watcher has stopped: no second opening
    assert corvane.opened_urls() == expected

    assert corvane.stop() == 0
    assert "Hide Systray" in corvane.output()
