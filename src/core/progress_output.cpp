/*
 * Sends a line to the writer if one was given, otherwise to std::cout followed by a flush.
 */
#include "core/progress_output.h"

#include <iostream>

namespace velquor::nn::core {

void ProgressOutput::write(const std::string& line) const {
  if (writer_) {
    writer_(line);
  } else {
    std::cout << line << std::flush;
  }
}

}  // namespace velquor::nn::core
