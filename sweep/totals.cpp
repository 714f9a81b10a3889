#include "sweep/totals.h"

namespace dorvex {

Totals SweepTotals;
std::string OptionText;

}  // namespace dorvex
