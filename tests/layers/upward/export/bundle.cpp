#include "pack/plan.hpp"
