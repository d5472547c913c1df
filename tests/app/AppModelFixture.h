#pragma once

// The fixture moved to tests/support so that other areas share it.
#include "support/AppModelFixture.h"
