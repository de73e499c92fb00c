#include "boot/runtime/console.h"
