// Self-registration results and the connection-point errors.
#pragma once

#include "ocidl.h"
