// Start-up reaches the shell through its public header only.
#include "shell/shell.hpp"
