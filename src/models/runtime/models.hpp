#pragma once
// The models start-up: run once, before the database is opened and before any
// route is registered.

namespace models {

// Registers every stored model of the program with the data layer in a fixed
// order (the task queue's model is registered by start-up itself, after the
// database). Safe to call more than once; only the first call does anything.
void InitModels();

}  // namespace models
