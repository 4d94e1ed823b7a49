// The models may use the protocol: no complaint.
#include "smtp/client.hpp"
