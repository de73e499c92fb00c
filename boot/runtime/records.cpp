#include "boot/runtime/records.h"
