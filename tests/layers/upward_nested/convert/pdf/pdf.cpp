// A converter in a sub-folder of its subsystem still sits below the knowledge sources.
#include "convert/types.hpp"
#include "sources/online_sources.hpp"
