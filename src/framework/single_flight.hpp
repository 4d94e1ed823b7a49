#pragma once
// One run at a time of work whose answer any caller may share: the outbound
// request of a route that needs no sign-in. Without it every anonymous call
// would hold a connection and a thread of its own for as long as the peer
// takes, and another local user could start them by the thousand.
//
// Do() runs the work when no run is under way; a caller that comes while one
// is under way waits for that run and gets a copy of its answer instead of
// starting another. When the work throws, the caller that ran it gets its
// exception, and each waiting caller a std::runtime_error of its own with the
// same text: an exception object is never shared between threads. Once a run
// has ended, the next caller starts a new one: answers are not kept. The work
// itself must be bounded in time (e.g. a time-out on its request): its
// callers wait as long as it runs.
//
//   framework::SingleFlight<std::string> flight;
//   std::string url = flight.Do([&] { return AskProvider(http); });
#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace framework {

template <class T>
class SingleFlight {
public:
    template <class Work>
    T Do(Work&& work) {
        std::promise<Outcome> promise;
        std::shared_future<Outcome> outcome;
        bool runs = false;
        {
            std::lock_guard lock(mutex_);
            if (!current_.valid()) {
                current_ = promise.get_future().share();
                runs = true;
            }
            outcome = current_;
            ++callers_;
        }
        struct Leave {
            SingleFlight& flight;
            ~Leave() {
                std::lock_guard lock(flight.mutex_);
                --flight.callers_;
            }
        } leave{*this};
        if (runs) {
            // The run ends for new callers before its answer is handed out:
            // who comes later starts a run of its own.
            try {
                T value = std::forward<Work>(work)();
                Finish();
                promise.set_value(Outcome(std::in_place_index<0>, value));
                return value;
            } catch (const std::exception& e) {
                Finish();
                promise.set_value(Outcome(std::in_place_index<1>, e.what()));
                throw;
            } catch (...) {
                Finish();
                promise.set_value(Outcome(std::in_place_index<1>, "the shared run failed"));
                throw;
            }
        }
        const Outcome& answer = outcome.get();
        if (answer.index() == 1) throw std::runtime_error(std::get<1>(answer));
        return std::get<0>(answer);
    }

    // Callers inside Do() now: the one that runs and those that wait for it,
    // and those that have their answer and are about to return.
    std::size_t Callers() const {
        std::lock_guard lock(mutex_);
        return callers_;
    }

private:
    // The run's answer, or the text of its exception.
    using Outcome = std::variant<T, std::string>;

    void Finish() {
        std::lock_guard lock(mutex_);
        current_ = {};
    }

    mutable std::mutex mutex_;
    std::shared_future<Outcome> current_;
    std::size_t callers_ = 0;
};

}  // namespace framework
