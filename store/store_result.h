#pragma once

#include <type_traits>
#include <utility>

#include "base/result.h"
#include "store/store_error.h"

namespace brenvik {

// A store result as a plain Result, for callers that use Result<T>.
template <typename T>
Result<T> from_store(StoreResult<T> result) {
  if (!result)
    return tl::unexpected(Error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace brenvik
