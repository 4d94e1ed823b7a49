#pragma once
// The threads of runs that ended, taken out of a list of runs so that they
// can be joined once the list's lock is released. A run is any element with a
// `bool done` that its thread sets, under the same lock, as its last step, and
// its `std::thread thread`.
#include <list>
#include <thread>
#include <vector>

namespace framework {

// Called with the lock that guards `runs` held.
template <class Run>
std::vector<std::thread> TakeEndedThreads(std::list<Run>& runs) {
    std::vector<std::thread> ended;
    for (auto it = runs.begin(); it != runs.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        ended.push_back(std::move(it->thread));
        it = runs.erase(it);
    }
    return ended;
}

}  // namespace framework
