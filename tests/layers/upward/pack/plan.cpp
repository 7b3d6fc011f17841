#include "export/bundle.hpp"
