#pragma once
// New names beside a write's destination, for its temporary file and for the file it replaces
// kept aside: the destination's name cut short as needed, then ".<process id>.<number>.tmp",
// within the folder's limit on name length. The number is random, from the kernel, so that no
// other user can take the names a save will try ahead of it. For the atomic writer; callers use
// atomic_file.h.

#include <functional>
#include <string>

#include "core/files/names_in_flight.h"
#include "core/files/write_destination.h"

namespace velquor::nn::core::files {

// Makes a new name beside `destination` with `make`, which tells whether it made the name it is
// given and fails with EEXIST for one that is taken (by a file, a link or anything else), passed
// over for the next. The name is recorded until it is renamed, kept or removed (names_in_flight.h).
// Empty, with errno set, when `make` fails otherwise or every name tried is taken.
NameInFlight claim_sibling(const WriteDestination& destination,
                           const std::function<bool(const std::string& name)>& make);

}  // namespace velquor::nn::core::files
