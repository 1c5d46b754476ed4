#include "core/status_sink.h"
