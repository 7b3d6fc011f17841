// The PDF reader builds on what every converter shares, not on the mail converter beside it.
#include "convert/types.hpp"
#include "convert/mail/email.hpp"
