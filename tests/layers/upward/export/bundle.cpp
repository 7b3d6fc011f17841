#include "build/plan.hpp"
