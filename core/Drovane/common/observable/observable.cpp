/*
 * Defines the error that Subscribe returns after Close.
 */
#include "common/observable/observable.h"

namespace drovane::observable {

const Error kObservableClosed = Error::Sentinel("observable is closed");

}  // namespace drovane::observable
