// Every kind of configuration entry, for owners that declare settings.
#pragma once

#include "common/config/ConfigEntry.h"
#include "common/config/ConfigNumericValues.h"
#include "common/config/ConfigPathValues.h"
#include "common/config/ConfigRateValues.h"
#include "common/config/ConfigTextValues.h"
#include "common/config/ZulBaseConfig.h"
