// Reading back the element lines of the average-information files
// AvInfoParms and AvInfoCovs, as write_avinfo writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/freereader.h"

namespace tarsil::avinfo {

// Called with the reason when a line does not fit; does not return.
using Refusal = std::function<void(const std::string& why)>;

// The element lines of the upper triangle of order n from in, which stands
// on the line before the first: for i = 1..n and, within i, j = i..n, one
// line of 3 values "i j value" (blank lines passed over); put(i, j, value)
// for each. A line of another count of values, or of another element than
// the one expected, and the end of the file before element n n are refused
// with the line named, as is an element beyond -1e100..1e100. A row or a column that is no integer, or a value
// that is no number, stops the run through the reader.
void read_elements(base::FreeReader& in, std::int32_t n,
                   const std::function<void(std::int32_t, std::int32_t, double)>& put, const Refusal& refuse);

// The line of in after element n n of the triangle, when it holds
// anything: refused, as a line after the last element of the model's n
// `what` (parameters, components).
void refuse_after_last(base::FreeReader& in, std::int32_t n, const std::string& what, const Refusal& refuse);

}  // namespace tarsil::avinfo
