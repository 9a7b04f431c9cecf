#include "core/jit_graph.h"

#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "autograd/current_tape.h"
#include "core/checkpoint.h"
#include "core/parameter_snapshot.h"

namespace velquor::nn::core {

using autograd::CurrentTapeGuard;
using autograd::Shape;
using autograd::Tape;
using autograd::Tensor;

namespace {

template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> pointer, const char* what) {
  if (pointer == nullptr) throw std::invalid_argument(std::string("JITGraph needs a ") + what);
  return pointer;
}

float mean_of(float sum, std::size_t count) {
  return sum / static_cast<float>(std::max<std::size_t>(count, 1));
}

// Hands one line to `output`, in the stream's default number format whatever state std::cout
// was left in (six significant digits, general notation, no digit grouping). The early-stopping
// line is flushed too, so that it reaches the output before whatever the caller writes next.
template <class... Parts>
void print_line(const ProgressOutput& output, const Parts&... parts) {
  std::ostringstream line;
  line.imbue(std::locale::classic());
  (line << ... << parts) << '\n';
  output.write(line.str());
}

void print_progress(const ProgressOutput& output, int epoch, float train_loss,
                    const float* val_loss) {
  if (val_loss == nullptr) {
    print_line(output, "Epoch ", epoch, " | Train Loss: ", train_loss);
  } else {
    print_line(output, "Epoch ", epoch, " | Train Loss: ", train_loss, " | Val Loss: ",
               *val_loss);
  }
}

// Evaluation mode for its lifetime: the model is in training mode again however the scope ends.
class EvaluationScope {
 public:
  explicit EvaluationScope(Layer& model) : model_(model) { model_.train(false); }
  EvaluationScope(const EvaluationScope&) = delete;
  EvaluationScope& operator=(const EvaluationScope&) = delete;
  ~EvaluationScope() { model_.train(true); }

 private:
  Layer& model_;
};

}  // namespace

JITGraph::JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
                   std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer)
    : model_(required(std::move(model), "model")),
      optimizer_(required(std::move(optimizer), "optimizer")),
      loss_fn_(required(std::move(loss_fn), "loss function")),
      regularizer_(std::move(regularizer)) {}

JITGraph::~JITGraph() { release_held_owners(); }

void JITGraph::release_held_owners() noexcept {
  // The recorded operations go before the owners of what they point to.
  forget_trace();
  held_owners_.release_all();
}

void JITGraph::forget_trace() noexcept {
  // What the trace bound must not outlive it: a loss still bound to the traced tensors would
  // point into the tape about to go, an optimizer still bound to the parameter list into a model
  // that may go with the graph.
  if (tape_ != nullptr &&
      (loss_fn_->predictions() == output_ || loss_fn_->targets() == y_batch_)) {
    loss_fn_->unbind();
  }
  if (!params_.empty() && optimizer_bound_to_trace()) optimizer_->unbind();
  traced_ = false;
  x_batch_ = y_batch_ = output_ = nullptr;
  params_.clear();
  snapshot_tensors_.clear();
  tape_.reset();
}

JITGraph::RunScope::RunScope(ExclusiveRun& running)
    : ExclusiveRun::Hold(running,
                         "JITGraph is already running a trace, a training loop, an evaluation or a "
                         "checkpoint save or load: wait for it to end") {}

float JITGraph::trace_batch(DataLoader& dataloader) {
  const RunScope run(running_);
  if (!dataloader.has_next()) {
    throw std::runtime_error("DataLoader exhausted before JIT trace. Reset it first.");
  }
  forget_trace();
  try {
    tape_ = std::make_shared<Tape>(true);
    const CurrentTapeGuard guard(tape_.get());
    Tensor x(Shape{0}), y(Shape{0});
    dataloader.next_batch(x, y);
    x_batch_ = tape_->push_tensor(x, false);
    y_batch_ = tape_->push_tensor(y, false);
    params_ = model_->parameters();
    snapshot_tensors_ = snapshot_tensors(*model_, params_);
    optimizer_->set_parameters(params_);
    output_ = model_->forward(x_batch_);
    if (output_ == nullptr) {
      throw std::runtime_error("JITGraph.trace_batch: the model's forward returned no tensor");
    }
    float loss = loss_fn_->forward(output_, y_batch_);
    loss_fn_->compute_grad();
    tape_->backward();
    if (regularizer_) loss += regularizer_->apply(params_);
    optimizer_->zero_grad();
    traced_ = true;
    return loss;
  } catch (...) {
    forget_trace();
    throw;
  }
}

void JITGraph::require_traced() const {
  if (!traced()) {
    throw std::runtime_error(
        "JITGraph has no traced graph: call trace_batch (successfully) before fast_loop, "
        "evaluate or fast_fit");
  }
}

bool JITGraph::optimizer_bound_to_trace() const noexcept {
  // The same tensors in the same order: the model's tensors stay where they are while the graph
  // holds the model, so equal pointers are the traced tensors themselves.
  return optimizer_->parameters() == params_;
}

void JITGraph::require_bound_optimizer() const {
  if (!optimizer_bound_to_trace()) {
    throw std::runtime_error(
        "JITGraph: the optimizer is no longer bound to this graph's parameters (another trace "
        "or set_parameters bound it since); call trace_batch again");
  }
}

float JITGraph::train_batch(DataLoader& dataloader) {
  dataloader.next_batch(*x_batch_, *y_batch_);
  optimizer_->zero_grad();
  tape_->zero_grad();
  tape_->replay();
  float loss = loss_fn_->forward(output_, y_batch_);
  loss_fn_->compute_grad();
  tape_->backward();
  if (regularizer_) loss += regularizer_->apply(params_);
  optimizer_->step();
  return loss;
}

float JITGraph::evaluate_batch(DataLoader& dataloader) {
  dataloader.next_batch(*x_batch_, *y_batch_);
  tape_->replay();
  return loss_fn_->forward(output_, y_batch_);
}

std::pair<float, std::size_t> JITGraph::fast_loop(DataLoader& dataloader,
                                                  InterruptionPoll interruption) {
  const RunScope run(running_);
  require_traced();
  require_bound_optimizer();
  return training_pass(dataloader, interruption);
}

std::pair<float, std::size_t> JITGraph::training_pass(DataLoader& dataloader,
                                                      InterruptionPoll& interruption) {
  float sum = 0.0f;
  std::size_t count = 0;
  while (dataloader.has_next()) {
    if (interruption.poll()) require_bound_optimizer();
    sum += train_batch(dataloader);
    ++count;
  }
  return {sum, count};
}

float JITGraph::mean_training_loss(DataLoader& dataloader, InterruptionPoll& interruption) {
  const auto [sum, count] = training_pass(dataloader, interruption);
  return mean_of(sum, count);
}

float JITGraph::mean_validation_loss(DataLoader& dataloader, InterruptionPoll& interruption) {
  const EvaluationScope evaluation(*model_);
  float sum = 0.0f;
  std::size_t count = 0;
  while (dataloader.has_next()) {
    interruption.poll();
    sum += evaluate_batch(dataloader);
    ++count;
  }
  return mean_of(sum, count);
}

float JITGraph::evaluate(DataLoader& dataloader, InterruptionPoll interruption) {
  const RunScope run(running_);
  require_traced();
  return mean_validation_loss(dataloader, interruption);
}

void JITGraph::fast_fit(DataLoader& dataloader, DataLoader* val_dataloader, int epochs, float tol,
                        int n_iter_no_change, bool verbose, InterruptionPoll interruption,
                        const ProgressOutput& progress) {
  const RunScope run(running_);
  require_traced();
  require_bound_optimizer();
  if (epochs < 1) return;
  const int interval = std::max(1, epochs / 10);
  float best = std::numeric_limits<float>::infinity();
  int stall = 0;
  ParameterSnapshot snapshot;
  for (int epoch = 0; epoch < epochs; ++epoch) {
    interruption.poll();  // the only one in an epoch over empty loaders
    require_bound_optimizer();  // again: a check of the last validation pass ran code too
    dataloader.reset();
    const float train_loss = mean_training_loss(dataloader, interruption);
    float val_loss = 0.0f;
    if (val_dataloader != nullptr) {
      val_dataloader->reset();
      val_loss = mean_validation_loss(*val_dataloader, interruption);
    }
    if (verbose && (epoch % interval == 0 || epoch == epochs - 1)) {
      print_progress(progress, epoch, train_loss,
                     val_dataloader != nullptr ? &val_loss : nullptr);
    }
    if (val_dataloader != nullptr) {
      if (best - val_loss > tol) {  // false when either side is NaN
        best = val_loss;
        stall = 0;
        snapshot.capture(snapshot_tensors_);
      } else if (++stall >= n_iter_no_change) {
        if (verbose) print_line(progress, "Early stopping at epoch ", epoch);
        break;
      }
    }
    if (scheduler_) scheduler_->step();
  }
  if (!snapshot.empty()) snapshot.restore(snapshot_tensors_);
}

void JITGraph::set_scheduler(std::shared_ptr<Scheduler> scheduler) {
  const RunScope run(running_);
  // Its steps would change a learning rate that nothing the graph trains reads.
  if (scheduler != nullptr && scheduler->optimizer() != optimizer_) {
    throw std::invalid_argument(
        "JITGraph.set_scheduler: the scheduler drives another optimizer than the graph's");
  }
  scheduler_ = std::move(scheduler);
}

void JITGraph::save_checkpoint(const std::string& base_filepath) {
  const RunScope run(running_);
  core::save_checkpoint(*model_, *optimizer_, base_filepath);
}

void JITGraph::load_checkpoint(const std::string& base_filepath) {
  const RunScope run(running_);
  core::load_checkpoint(*model_, *optimizer_, base_filepath);
}

}  // namespace velquor::nn::core
