#include "boot/runtime/cmdline.h"
