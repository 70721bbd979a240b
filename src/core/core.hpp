// Everything a module needs from the shared core.
#pragma once

#include "core/classes.hpp"
#include "core/files.hpp"
#include "core/lazy.hpp"
#include "core/module.hpp"
#include "core/signature.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
