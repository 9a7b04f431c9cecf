#pragma once
// ProgressOutput: where a training loop's progress lines go. The runner may hand the loop a
// writer, a function that takes one whole line (newline included) and sees it out, flushed; the
// loop calls it at the moment it finishes a line, from the thread the loop runs in. What the
// writer throws ends the loop as a throwing InterruptionPoll check does (NOTE [ Stopping a loop ]
// in jit_graph.h). Without a writer, the lines go to std::cout and are flushed.

#include <functional>
#include <string>
#include <utility>

namespace velquor::nn::core {

class ProgressOutput {
 public:
  using Writer = std::function<void(const std::string& line)>;

  ProgressOutput() = default;
  explicit ProgressOutput(Writer writer) : writer_(std::move(writer)) {}

  void write(const std::string& line) const;

 private:
  Writer writer_;
};

}  // namespace velquor::nn::core
