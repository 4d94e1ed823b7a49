#pragma once
// Registration of every stored model with the schema synchronisation.

namespace models {

// Registers the stored models with the data layer in the fixed start-up
// order; the schema synchronisation then creates their tables and adds what
// an older database lacks. Call once before the database is synchronised;
// a repeated call changes nothing.
void RegisterAllModels();

}  // namespace models
