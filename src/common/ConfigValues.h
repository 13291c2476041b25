// Every kind of configuration entry, for owners that declare settings.
#pragma once

#include "ConfigEntry.h"
#include "ConfigNumericValues.h"
#include "ConfigPathValues.h"
#include "ConfigRateValues.h"
#include "ConfigTextValues.h"
#include "ZulBaseConfig.h"
