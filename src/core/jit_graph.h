#pragma once
// JITGraph: the compiled training loop. `trace_batch` runs one training step of the model on a
// private recording tape, once; from then on `fast_loop`, `evaluate` and `fast_fit` train and
// evaluate by replaying the recorded operations on every new batch, natively: a replay never
// calls the model's `forward` again, so no Python code runs per batch, and after the first pass
// over a batch shape nothing is allocated (see NOTE [ Replays ]).
//
// The graph shares ownership of its model, optimizer, loss, regularizer and scheduler, and owns
// its tape alone. The traced input, target and output tensors point into that tape and the
// parameter list into the model's layers; all are valid until the next `trace_batch` or the
// graph's destruction, which also unbind the loss and the optimizer if they are still bound to
// the traced tensors and the parameter list.
//
// `held_owners` holds, for whoever builds the graph, the owners outside the engine (Python
// objects) of what the graph depends on for its whole life, the model's above all; the graph
// gives them back when it is destroyed, after its tape. What a trace points to beyond its model
// is held by the trace's own tape.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "autograd/held_owners.h"
#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/exclusive_run.h"
#include "core/interruption_poll.h"
#include "core/layer.h"
#include "core/loss.h"
#include "core/progress_output.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "core/scheduler.h"

namespace velquor::nn::core {

// NOTE [ Replays ]
// The trace records every operation the model's layers place (and those the Python operators in
// an overriding `forward` record) on the graph's tape and keeps that tape. A replay feeds a new
// batch into the traced input tensor and runs the recorded operations forward (and backward,
// when training) in place. Each operation derives its output shape from its inputs again, so a
// smaller last batch replays correctly; dropout and batch normalization read their layer's mode
// when they run. What the trace computed without recording (arithmetic on tensors that require
// no gradients) keeps its traced value in every replay.

// NOTE [ One run at a time ]
// A trace replaces the tape that a replay walks, a replay reads the scheduler, and a checkpoint
// load replaces the optimizer's state that a replay steps with: a call made
// while another one runs (a traced Python forward that traces or trains its own graph, another
// thread while the loops run without the GIL) would free what the running call still uses. Such
// a call is refused instead. Nothing else is synchronised: the model, loaders, loss and optimizer
// must not be used elsewhere meanwhile. A forked child finds running only the calls that its
// forking thread was running (NOTE [ Claims across fork ] in exclusive_run.h).

// NOTE [ Stopping a loop ]
// The loops run as long as their loaders last, with no call out in between, so a caller that must
// be able to stop them (the binding layer, for Ctrl-C) passes an InterruptionPoll, which the loops
// poll before every batch and every epoch. A check that throws ends the loop as any exception
// does: the parameters are those of the last completed step (no partial step, no best weights
// written back, no scheduler step for the unfinished epoch), a validation pass hands the model
// back in training mode, the graph stays traced and can run again, and the exception propagates.
// What a check runs (the binding layer's runs signal handlers) may bind the optimizer elsewhere,
// so a training loop makes sure of the binding again after a check, before its next step.

class JITGraph {
 public:
  // Throws std::invalid_argument for a null model, optimizer or loss; `regularizer` may be null.
  JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
           std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer);
  JITGraph(const JITGraph&) = delete;
  JITGraph& operator=(const JITGraph&) = delete;
  ~JITGraph();

  // Records one training step on the next batch of `dataloader` (which advances by one batch)
  // and returns its loss plus the regularizer's penalty; binds the model's parameters to the
  // optimizer but does not step it, so no parameter changes. Throws std::runtime_error
  // "DataLoader exhausted before JIT trace. Reset it first." (the graph unchanged) when no batch
  // is left, and std::runtime_error when the model's forward returns no tensor. Any failure
  // after the first check leaves the graph untraced.
  float trace_batch(DataLoader& dataloader);
  // One training step per batch left in the loader's pass (the loader is not reset); returns the
  // sum of the batch losses and the number of batches.
  std::pair<float, std::size_t> fast_loop(DataLoader& dataloader,
                                          InterruptionPoll interruption = {});
  // The mean loss over the batches left in the loader's pass, in evaluation mode, without
  // gradients, penalty or updates (0 for none). Leaves the model in training mode, also when it
  // throws.
  float evaluate(DataLoader& dataloader, InterruptionPoll interruption = {});
  // `epochs` passes over `dataloader`, each followed, when `val_dataloader` is given, by a
  // validation pass and early stopping on its loss (an epoch improves when best - loss > tol;
  // training stops after `n_iter_no_change` epochs in a row that do not), then by a scheduler
  // step. With `verbose`, hands progress lines to `progress` (std::cout by default); a line that
  // `progress` refuses by throwing ends the loop in that line's epoch. When it ends, the model of
  // the best validation epoch, if any, is written back: every tensor of its parameter list and of
  // its named parameters (running statistics included), but not gradients, optimizer state or
  // the scheduler. A validation pass leaves the model in training mode, also when it throws.
  void fast_fit(DataLoader& dataloader, DataLoader* val_dataloader, int epochs, float tol,
                int n_iter_no_change, bool verbose, InterruptionPoll interruption = {},
                const ProgressOutput& progress = {});
  // fast_loop, evaluate and fast_fit throw std::runtime_error unless the graph is traced, and
  // fast_loop and fast_fit also when the optimizer is no longer bound to the traced parameter
  // list (another graph's trace, or a set_parameters, bound it since). Each of them, trace_batch,
  // set_scheduler and the checkpoint calls throw std::runtime_error while another of these calls
  // runs on the graph (see NOTE [ One run at a time ]). See NOTE [ Stopping a loop ] for
  // `interruption`.

  // Replaces the scheduler (null removes it). Throws std::invalid_argument for a scheduler that
  // drives another optimizer than the graph's.
  void set_scheduler(std::shared_ptr<Scheduler> scheduler);

  // The model's named tensors and the optimizer's state as a checkpoint pair (checkpoint.h).
  void save_checkpoint(const std::string& base_filepath);
  void load_checkpoint(const std::string& base_filepath);

  // Forgets the trace and gives back every held owner: how a garbage collector breaks a cycle
  // that runs through the graph. The graph must be traced again before the loops run.
  void release_held_owners() noexcept;

  bool traced() const noexcept { return traced_; }
  autograd::HeldOwners& held_owners() noexcept { return held_owners_; }
  const autograd::HeldOwners& held_owners() const noexcept { return held_owners_; }

  const std::shared_ptr<Layer>& model() const noexcept { return model_; }
  const std::shared_ptr<Optimizer>& optimizer() const noexcept { return optimizer_; }
  const std::shared_ptr<Loss>& loss_fn() const noexcept { return loss_fn_; }
  const std::shared_ptr<Regularizer>& regularizer() const noexcept { return regularizer_; }
  const std::shared_ptr<Scheduler>& scheduler() const noexcept { return scheduler_; }
  const std::shared_ptr<autograd::Tape>& tape() const noexcept { return tape_; }
  autograd::Tensor* x_batch() const noexcept { return x_batch_; }
  autograd::Tensor* y_batch() const noexcept { return y_batch_; }
  autograd::Tensor* output() const noexcept { return output_; }
  const ParameterList& params() const noexcept { return params_; }

 private:
  // Marks the graph running for its lifetime; throws if it already was.
  class RunScope : ExclusiveRun::Hold {
   public:
    explicit RunScope(ExclusiveRun& running);
  };

  void require_traced() const;
  // Whether the optimizer is still bound to the traced parameter list; require_bound_optimizer
  // throws unless it is.
  bool optimizer_bound_to_trace() const noexcept;
  void require_bound_optimizer() const;
  void forget_trace() noexcept;
  // fast_loop's pass: the sum of the batch losses and the number of batches.
  std::pair<float, std::size_t> training_pass(DataLoader& dataloader,
                                              InterruptionPoll& interruption);
  // One replayed training step on the loader's next batch; returns its loss with the penalty.
  float train_batch(DataLoader& dataloader);
  // One replayed forward pass on the loader's next batch; returns its loss.
  float evaluate_batch(DataLoader& dataloader);
  // The mean training and validation losses over a pass; the validation pass leaves the model in
  // training mode, also when it throws.
  float mean_training_loss(DataLoader& dataloader, InterruptionPoll& interruption);
  float mean_validation_loss(DataLoader& dataloader, InterruptionPoll& interruption);

  std::shared_ptr<Layer> model_;
  std::shared_ptr<Optimizer> optimizer_;
  std::shared_ptr<Loss> loss_fn_;
  std::shared_ptr<Regularizer> regularizer_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<autograd::Tape> tape_;
  autograd::Tensor* x_batch_ = nullptr;
  autograd::Tensor* y_batch_ = nullptr;
  autograd::Tensor* output_ = nullptr;
  ParameterList params_;
  // What the best-model snapshot of fast_fit copies and writes back, taken with params_.
  ParameterList snapshot_tensors_;
  bool traced_ = false;
  ExclusiveRun running_;  // see NOTE [ Claims across fork ] in exclusive_run.h
  autograd::HeldOwners held_owners_;
};

}  // namespace velquor::nn::core
