// A protocol that reaches up into the models: the arrow check must name it.
#include "smtp/client.hpp"
#include "models/store/email_settings.hpp"
