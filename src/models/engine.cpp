#include "models/engine.hpp"

#include <utility>

namespace models {

Engine::Engine() : Engine(Peers{}) {}

Engine::Engine(Peers peers)
    : clock_(peers.clock ? std::move(peers.clock) : std::make_shared<framework::SystemClock>()),
      workers_(clock_, peers.workers) {}

Engine::~Engine() { Stop(); }

void Engine::Stop() {
    stop_.request_stop();
    // Long-lived threads hear the stop at once; the pool's tasks under way
    // end first, since one of them may still hand work to such a thread.
    threads_.RequestStop();
    workers_.Stop();
    threads_.Stop();
}

}  // namespace models
