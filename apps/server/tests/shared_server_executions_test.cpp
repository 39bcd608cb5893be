// Managed runs through the native service over real QUIC: a start answered once per request, the
// output read back as base64, the stop, standard input that only its owner may feed and that
// closes when the owner's connection ends, and watches that follow a run to its final receipt.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/events/connection_events.h"
#include "core/events/execution_events.h"
#include "core/text/base64.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace execution = core::execution;

// Each call makes a fresh request id, so two calls with the same argv are two different requests.
// A test that wants the same request answered again has to keep the object and send it twice.
execution::ExecutionRequest request_for(std::vector<std::string> argv, bool accept_stdin = false) {
  execution::ExecutionRequest request;
  request.request_id = *execution::RequestId::parse(*execution::new_id("req_"));
  request.argv = std::move(argv);
  request.accept_stdin = accept_stdin;
  return request;
}

// The answer to one command, or the failure reported to the test.
template <class Event>
asio::awaitable<std::optional<Event>> ask(NativeClient &client, ClientCommand command) {
  // Sends, then takes the next answer on the same connection as the reply. Nothing matches the two
  // up, so use it when no other command is outstanding and no watch is still sending on this
  // client, or it may take their event instead.
  auto sent = co_await client.commands.send(command);
  EXPECT_TRUE(sent.ok());
  auto answer = co_await next_answer(client.commands);
  EXPECT_TRUE(answer.ok());
  // Failures are reported with EXPECT and followed by co_return throughout the coroutines, because
  // gtest's ASSERT macros contain a plain return, which a coroutine may not have.
  if (!answer.ok()) co_return std::nullopt;
  auto *event = std::get_if<Event>(&answer->value);
  if (!event) {
    // An Error's own text goes into the failure message, so a refused command shows why it was
    // refused and not just that the event had the wrong type.
    const auto *error = std::get_if<event::Error>(&answer->value);
    ADD_FAILURE() << answer->name() << ": " << (error ? error->message : "");
    co_return std::nullopt;
  }
  co_return std::move(*event);
}

// The error a command is answered with.
asio::awaitable<std::string> refusal(NativeClient &client, ClientCommand command) {
  auto sent = co_await client.commands.send(command);
  EXPECT_TRUE(sent.ok());
  auto answer = co_await next_answer(client.commands);
  // A missing or unexpected answer comes back as text too. The caller's comparison then fails and
  // prints what happened, for example "answered" followed by the event's name.
  if (!answer.ok()) co_return "no answer";
  const auto *error = std::get_if<event::Error>(&answer->value);
  co_return error ? error->message : std::string("answered ") + std::string(answer->name());
}

// The run's receipt once it is final, looked up again every 20 ms (a hang runs into the test's
// own limit).
asio::awaitable<std::optional<execution::ExecutionRecord>> final_receipt(NativeClient &client,
                                                                         execution::RunId run) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The command is a named local that is moved in, not a temporary inside the co_await
    // expression; the watch test below gives the reason.
    ClientCommand asked1(command::GetExecution{run});
    auto got = co_await ask<event::ExecutionRecord>(client, std::move(asked1));
    // ask has already reported the failure to the test, so the empty result just ends the polling.
    if (!got) co_return std::nullopt;
    if (execution::is_final(got->record.state)) co_return got->record;
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The stream's bytes from offset 0 once they hold `want` (base64), read again every 20 ms.
asio::awaitable<std::string> output_until(NativeClient &client, execution::RunId run,
                                          std::string want) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Reading from offset 0 each time gives the whole output so far, so the comparison is with
    // everything the run has written and not with the latest piece.
    ClientCommand asked2(command::ReadExecutionOutput{run, execution::OutputStream::Stdout, 0});
    auto got = co_await ask<event::ExecutionOutput>(
        client, std::move(asked2));
    // The match is exact, not a prefix. `want` must be a point where the output comes to rest, as
    // with "echo hi; sleep 100": if more bytes were written before the next read, the loop would
    // go on until the test's limit. A failed read gives an empty string.
    if (!got || got->data_base64 == want) co_return got ? got->data_base64 : "";
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Follows one run through its whole life on a single connection: start, output, stop, then the
// same request again and lookups of things that do not exist. The order matters, since the later
// steps use the finished run and its three bytes of output.
TEST(ServiceExecutions, StartReadAndStopARun) {
  TempFolder home;
  // The sleep keeps the run alive after its output, so the stop below meets a running program and
  // not one that has already exited.
  const auto request = request_for({"sh", "-c", "echo hi; sleep 100"});
  // This id belongs to a request that is thrown away and not sent, so the host has nothing filed
  // under it.
  const auto unknown_request = request_for({"x"}).request_id;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(options);
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;

    ClientCommand asked3(command::StartExecution{request});
    auto accepted = co_await ask<event::ExecutionAccepted>(*client, std::move(asked3));
    if (!accepted) co_return;
    EXPECT_TRUE(accepted->fresh);
    const auto run = accepted->record.run_id;
    // "aGkK" is base64 for the three bytes "hi\n". Waiting for it proves that the shell has
    // started and echoed before the stop is sent, and fixes the journal's length for the offset
    // check at the end.
    const std::string hi = co_await output_until(*client, run, std::string("aGkK"));
    EXPECT_EQ(hi, "aGkK");

    ClientCommand asked4(command::StopExecution{run});
    auto stopping = co_await ask<event::ExecutionRecord>(*client, std::move(asked4));
    if (!stopping) co_return;
    // The answer to a stop says that stopping has begun, not that the program is gone; the outcome
    // is there once final_receipt sees a final state.
    EXPECT_EQ(stopping->record.state, execution::ExecutionState::Stopping);
    auto stopped = co_await final_receipt(*client, run);
    if (!stopped) co_return;
    EXPECT_EQ(stopped->state, execution::ExecutionState::Finished);
    EXPECT_EQ(stopped->outcome->kind, execution::OutcomeKind::Stopped);
    // Signal 15 is SIGTERM. The run on a terminal further down ends with signal 1 instead.
    EXPECT_EQ(stopped->outcome->signal, 15);

    // The same request object, so the same request id. Even though its run has finished, the
    // answer is that run's receipt with fresh false, and the list below holding one record shows
    // that no second program was started.
    ClientCommand asked5(command::StartExecution{request});
    auto again = co_await ask<event::ExecutionAccepted>(*client, std::move(asked5));
    if (!again) co_return;
    EXPECT_FALSE(again->fresh);
    EXPECT_EQ(again->record.run_id, run);
    ClientCommand asked6(command::FindExecution{request.request_id});
    auto found = co_await ask<event::ExecutionRecord>(*client, std::move(asked6));
    EXPECT_TRUE(found && found->record.run_id == run);
    ClientCommand asked7(command::ListExecutions{});
    auto listed = co_await ask<event::Executions>(*client, std::move(asked7));
    EXPECT_TRUE(listed && listed->records.size() == 1);

    const auto unknown = *execution::RunId::generate();
    ClientCommand asked8(command::GetExecution{unknown});
    const std::string no_run = co_await refusal(*client, std::move(asked8));
    EXPECT_EQ(no_run, "execution does not exist");
    ClientCommand asked9(command::FindExecution{unknown_request});
    const std::string no_request = co_await refusal(*client, std::move(asked9));
    EXPECT_EQ(no_request, "execution request does not exist");
    // Stdout holds three bytes, at offsets 0 to 2, and its end is offset 3. Offset 4 is therefore
    // the first one beyond the journal.
    ClientCommand asked10(command::ReadExecutionOutput{run, execution::OutputStream::Stdout, 4});
    const std::string beyond = co_await refusal(
        *client, std::move(asked10));
    EXPECT_EQ(beyond, "output offset is beyond the journal");
  });
}

// The connection that starts the run owns its standard input. A second connection stays open
// throughout, to be refused as a writer, to read the output and to see the run end once the owner
// has gone.
TEST(ServiceExecutions, StandardInputIsItsOwnersAndClosesWhenTheOwnerLeaves) {
  TempFolder home;
  const auto cat = request_for({"cat"}, true);
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(options);
    auto owner = co_await connect_client(*rig);
    auto other = co_await connect_client(*rig);
    EXPECT_TRUE(owner.ok() && other.ok());
    if (!owner || !other) co_return;

    ClientCommand asked11(command::StartExecution{cat});
    auto accepted = co_await ask<event::ExecutionAccepted>(
        *owner, std::move(asked11));
    if (!accepted) co_return;
    const auto run = accepted->record.run_id;
    // "YWJj" is "abc": four characters of base64, counted in the answer as three decoded bytes.
    // The write does not ask for the input to be closed, so cat goes on waiting for more.
    ClientCommand asked12(command::WriteExecutionInput{run, std::string("YWJj")});
    auto taken = co_await ask<event::ExecutionInputAccepted>(
        *owner, std::move(asked12));
    EXPECT_TRUE(taken && taken->bytes == 3 && !taken->closed);
    ClientCommand asked13(command::WriteExecutionInput{run, std::string("YWJj")});
    const std::string not_owner = co_await refusal(*other, std::move(asked13));
    EXPECT_EQ(not_owner, "another client owns execution stdin");
    // "YQ==" is a valid "a" in padded base64, but input has to come without padding. The check
    // covers just the start of the message and leaves the decoder's own wording free.
    ClientCommand asked14(command::WriteExecutionInput{run, std::string("YQ==")});
    const std::string padded = co_await refusal(*owner, std::move(asked14));
    EXPECT_EQ(padded.rfind("decode execution input", 0), 0u) << padded;
    // 87385 leaves a remainder of 1 when divided by 4, a length no unpadded base64 text can have.
    // The answer still names the limit and not the decoding, so the length is judged first.
    ClientCommand asked15(command::WriteExecutionInput{run, std::string(87385, 'A')});
    const std::string too_long = co_await refusal(*owner, std::move(asked15));
    EXPECT_EQ(too_long, "execution input chunk exceeds limit");
    // The other connection may read what it may not write. The output is exactly one "abc", so
    // neither its refused write nor the owner's two refused ones had reached cat by then.
    const std::string echoed = co_await output_until(*other, run, std::string("YWJj"));
    EXPECT_EQ(echoed, "YWJj");

    // The owner goes: the program reads the end of its input and ends.
    owner = core::Error(std::string("gone"));
    // Asked through the other connection, since the owner's is gone. If the host left the input
    // open, cat would wait for more and this would poll until the test's limit.
    auto done = co_await final_receipt(*other, run);
    if (!done) co_return;
    // Exited with code 0 means that cat ended by itself at the end of its input; a run that the
    // host had stopped would say Stopped.
    EXPECT_EQ(done->outcome->kind, execution::OutcomeKind::Exited);
    EXPECT_EQ(done->outcome->exit_code, 0);
  });
}

// Events answering commands or sent by watches, up to and including the first that `last` picks.
asio::awaitable<std::vector<ServerEvent>>
events_until(Channel &channel, const std::function<bool(const ServerEvent &)> &last) {
  std::vector<ServerEvent> seen;
  for (;;) {
    auto got = co_await next_answer(channel);
    EXPECT_TRUE(got.ok());
    // If the channel fails, the caller gets the events read so far, and the last of them need not
    // be one that `last` picks.
    if (!got) co_return seen;
    seen.push_back(std::move(*got));
    // The picked event is stored before it is tested, so after a normal end the caller finds it at
    // the back of the list.
    if (last(seen.back())) co_return seen;
  }
}

// A stop is answered with a receipt too, in the state Stopping. Checking the state and not just
// the event's type keeps that receipt from being taken for the end of a watch.
bool is_final_record(const ServerEvent &e) {
  const auto *record = std::get_if<event::ExecutionRecord>(&e.value);
  return record && execution::is_final(record->record.state);
}

TEST(ServiceExecutions, AWatchFollowsARunToItsFinalReceipt) {
  TempFolder home;
  const auto request = request_for({"sh", "-c", "echo hi; sleep 100"});
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(options);
    // say_hello leaves the Welcome unread, and this test reads it as the first event to check what
    // the host announces.
    auto client = co_await say_hello(*rig, hello_with_token());
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto welcome = co_await client->commands.next();
    const auto *w = welcome ? std::get_if<event::Welcome>(&welcome->value) : nullptr;
    EXPECT_TRUE(w);
    if (!w) co_return;
    // A host with a runner announces its runs, their watches and control of their terminals.
    EXPECT_TRUE(w->automation.managed_executions && w->automation.execution_watch &&
                w->automation.execution_stdin && w->automation.execution_errors_name_run &&
                w->automation.tty_control);

    ClientCommand start(command::StartExecution{request});
    auto accepted = co_await ask<event::ExecutionAccepted>(*client, std::move(start));
    if (!accepted) co_return;
    const auto run = accepted->record.run_id;
    const auto unknown = *execution::RunId::generate();
    // Watching nothing, or a run that does not exist: one error naming the run, nothing else.
    // (Commands and callbacks are named before each co_await: GCC 12 destroys a temporary made
    // inside a co_await expression twice.)
    const ClientCommand unwatch(command::UnwatchExecution{unknown});
    const ClientCommand watch_unknown(
        command::WatchExecution{unknown, {{execution::OutputStream::Stdout, 0}}, true});
    const ClientCommand watch(command::WatchExecution{run, {{execution::OutputStream::Stdout, 0}}, true});
    // The three commands go out without waiting for answers in between. ask would not do here: it
    // would wait for an answer to the unwatch, which gets none.
    EXPECT_TRUE(co_await client->commands.send(unwatch));
    EXPECT_TRUE(co_await client->commands.send(watch_unknown));
    EXPECT_TRUE(co_await client->commands.send(watch));
    const std::function<bool(const ServerEvent &)> is_output = [](const ServerEvent &e) {
      return std::holds_alternative<event::ExecutionOutput>(e.value);
    };
    const std::function<bool(const ServerEvent &)> is_final = is_final_record;
    // Reads up to the first output, so a correct run gives the refusal of the unknown run at the
    // front and the live run's output at the back.
    auto seen = co_await events_until(client->commands, is_output);
    EXPECT_FALSE(seen.empty());
    if (seen.empty()) co_return;
    // The error carries the run's id apart from its message, so a client with several watches on
    // one connection can tell which of them was refused.
    const auto *refused = std::get_if<event::Error>(&seen.front().value);
    EXPECT_TRUE(refused && refused->message == "execution does not exist" &&
                refused->run_id == unknown && !refused->code);
    // `hi` points into `seen`, which is assigned again after the stop. It must not be used beyond
    // these checks.
    const auto &hi = std::get<event::ExecutionOutput>(seen.back().value);
    EXPECT_EQ(hi.run_id, run);
    EXPECT_EQ(hi.offset, 0u);
    EXPECT_EQ(hi.data_base64, "aGkK");

    // The stop answers with the stopping receipt; the watch ends with the final one.
    const ClientCommand stop(command::StopExecution{run});
    EXPECT_TRUE(co_await client->commands.send(stop));
    seen = co_await events_until(client->commands, is_final);
    // The stop's answer and the watch's events share this channel, so the loop looks for the
    // Stopping receipt anywhere before the final one and does not rely on its position.
    bool stopping = false;
    for (const auto &e : seen) {
      const auto *record = std::get_if<event::ExecutionRecord>(&e.value);
      // All of the run's output was delivered before the stop, so whatever arrives from here on
      // has to be a receipt.
      EXPECT_TRUE(record) << e.name();
      stopping = stopping || (record && record->record.state == execution::ExecutionState::Stopping);
    }
    EXPECT_TRUE(stopping);
    const auto &last = std::get<event::ExecutionRecord>(seen.back().value).record;
    EXPECT_EQ(last.outcome->kind, execution::OutcomeKind::Stopped);
    EXPECT_EQ(last.outcome->signal, 15);

    // A finished run is read back from its files, then its receipt ends the watch.
    const ClientCommand read_back(
        command::WatchExecution{run, {{execution::OutputStream::Stdout, 0}}, false});
    EXPECT_TRUE(co_await client->commands.send(read_back));
    seen = co_await events_until(client->commands, is_final);
    // Exactly two events: the three bytes in one output, then the receipt. With follow false the
    // watch reads what is there and ends by itself.
    EXPECT_EQ(seen.size(), 2u);
    if (seen.size() != 2) co_return;
    const auto *again = std::get_if<event::ExecutionOutput>(&seen.front().value);
    EXPECT_TRUE(again && again->data_base64 == "aGkK");
  });
}

// A run on a terminal has a block, which takes typed input, and one stream called Terminal in
// place of stdout and stderr. The test types a line, follows the echo and the reply through a
// watch, and stops the run once the reply is complete.
TEST(ServiceExecutions, ATerminalRunIsWatchedTypedIntoAndStopped) {
  TempFolder home;
  // read blocks until a line is typed, so "got:" cannot appear before the input below. With exec,
  // sleep takes the place of the shell, and the run has no shell left that could exit by itself.
  auto request = request_for({"sh", "-c", "read line; echo got:$line; exec sleep 100"});
  request.mode = execution::ExecutionMode::Tty;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(options);
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;

    ClientCommand start(command::StartExecution{request});
    auto accepted = co_await ask<event::ExecutionAccepted>(*client, std::move(start));
    if (!accepted) co_return;
    const auto run = accepted->record.run_id;
    EXPECT_TRUE(accepted->fresh && accepted->record.block && accepted->record.session);
    if (!accepted->record.block) co_return;
    const std::uint64_t block = *accepted->record.block;

    ClientCommand take(command::SetExecutionControl{run, true});
    auto control = co_await ask<event::ExecutionControl>(*client, std::move(take));
    EXPECT_TRUE(control && control->controller);
    // These commands are built first and sent one after another without reading answers. Whatever
    // they are answered with is met in the loop below, which fails on an Error and passes over
    // events it does not look for.
    const ClientCommand attach(command::Attach{block});
    const ClientCommand text(command::Input{block, core::terminal::TextInput{"abc"}});
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    const ClientCommand press(command::Input{block, enter});
    const ClientCommand watch(
        command::WatchExecution{run, {{execution::OutputStream::Terminal, 0}}, true});
    EXPECT_TRUE(co_await client->commands.send(attach));
    EXPECT_TRUE(co_await client->commands.send(text));
    EXPECT_TRUE(co_await client->commands.send(press));
    EXPECT_TRUE(co_await client->commands.send(watch));

    // The watch delivers the terminal's output from offset 0 as it is written, then the stop's
    // final receipt.
    std::string seen_text;
    // The offset the next output must start at, counted in decoded bytes and not in base64
    // characters. If "abc\r\n" arrives alone, the next event has to start at 5; a gap or a
    // repeated piece fails the check.
    std::uint64_t next_offset = 0;
    bool stop_sent = false;
    const ClientCommand stop(command::StopExecution{run});
    for (;;) {
      auto got = co_await next_answer(client->commands);
      EXPECT_TRUE(got.ok());
      if (!got) co_return;
      if (const auto *error = std::get_if<event::Error>(&got->value)) {
        ADD_FAILURE() << error->message;
        co_return;
      }
      if (const auto *output = std::get_if<event::ExecutionOutput>(&got->value)) {
        EXPECT_EQ(output->offset, next_offset);
        // The host sends base64 without padding, so the decoder is told to refuse any. The result
        // is a variant, and anything but a string in it means that the decoding failed.
        auto bytes = core::text::base64_decode(output->data_base64, core::text::Base64Alphabet::Standard,
                                               core::text::Base64Padding::Forbidden);
        const auto *decoded = std::get_if<std::string>(&bytes);
        EXPECT_TRUE(decoded);
        if (!decoded) co_return;
        next_offset += decoded->size();
        seen_text += *decoded;
      }
      // The search runs over all the text so far, because one line may be split between two
      // events. The flag keeps later events from sending the stop again, since the text goes on
      // containing the line.
      if (!stop_sent && seen_text.find("got:abc\r\n") != std::string::npos) {
        stop_sent = true;
        EXPECT_TRUE(co_await client->commands.send(stop));
      }
      // The stop's own answer, a receipt still in the state Stopping, passes through here without
      // ending the loop.
      if (is_final_record(*got)) break;
    }
    EXPECT_TRUE(stop_sent);
    // The first line is the terminal's echo of what was typed and the second is the program's
    // reply. The terminal turns each newline into "\r\n", which makes 5 and 9 bytes, 14 in all.
    EXPECT_EQ(seen_text, "abc\r\ngot:abc\r\n");
    ClientCommand get(command::GetExecution{run});
    // The watch ended with its final receipt, so ask can be used on this connection again without
    // taking one of its events.
    auto last = co_await ask<event::ExecutionRecord>(*client, std::move(get));
    if (!last) co_return;
    EXPECT_EQ(last->record.state, execution::ExecutionState::Finished);
    EXPECT_EQ(last->record.outcome->kind, execution::OutcomeKind::Stopped);
    // Signal 1 is SIGHUP: a stopped terminal run ends by hangup, where the piped runs above end by
    // signal 15.
    EXPECT_EQ(last->record.outcome->signal, 1);
    EXPECT_TRUE(last->record.output.at(execution::OutputStream::Terminal).complete);
  });
}

// Base64 of `text`, as the host sends bytes.
std::string base64_of(std::string_view text) {
  return core::text::base64_encode(
      std::span(reinterpret_cast<const unsigned char *>(text.data()), text.size()),
      core::text::Base64Alphabet::Standard);
}

// Two connections play two parts: the asker requests that a run be shown, and the window receives
// the request and says whether it worked. One coroutine drives both, so the order of sends and
// reads has to follow the way the request travels.
TEST(ServiceExecutions, ARunShownInAWindowReachesItAsItsReceipt) {
  TempFolder home;
  const auto request = request_for({"sh", "-c", "echo hi; sleep 100"});
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(options);
    // The window's hello sets both view flags before it connects; the asker connects through
    // connect_client and sets neither here.
    auto hello = hello_with_token();
    hello.execution_view = true;
    hello.view_control = true;
    auto window = co_await say_hello(*rig, hello);
    auto asker = co_await connect_client(*rig);
    EXPECT_TRUE(window.ok() && asker.ok());
    if (!window || !asker) co_return;
    auto welcome = co_await next_event_of<event::Welcome>(window->commands);
    EXPECT_TRUE(welcome.ok());
    if (!welcome) co_return;
    const std::uint64_t window_id = welcome->client_id;
    // The report gets no answer that the test could wait for, so the GetClients below serves as
    // the sign that the host has taken it in.
    const ClientCommand report(command::ReportView{core::shared::ClientView{.visible = true}});
    EXPECT_TRUE(co_await window->commands.send(report));
    // Answered after the report, so the host knows the window is visible.
    ClientCommand list(command::GetClients{});
    auto clients = co_await ask<event::Clients>(*window, std::move(list));
    EXPECT_TRUE(clients);

    ClientCommand start(command::StartExecution{request});
    auto accepted = co_await ask<event::ExecutionAccepted>(*asker, std::move(start));
    if (!accepted) co_return;
    const auto run = accepted->record.run_id;
    // No window shows the run's (absent) session: the host cannot choose one.
    ClientCommand unchosen(command::ControlExecutionView{run, std::nullopt});
    // With no window id given, the choice is left to the host. It refuses even though a visible
    // window is connected, because that window is not showing this run.
    EXPECT_EQ(co_await refusal(*asker, std::move(unchosen)),
              "no connected window is showing this execution; select --client <id>");

    const ClientCommand show(command::ControlExecutionView{run, window_id});
    // Sent without ask, because the asker is answered after the window has replied, and this same
    // coroutine sends that reply. Waiting here would block it for good.
    EXPECT_TRUE(co_await asker->commands.send(show));
    // The window gets the receipt itself, as the host holds it, not a text of it.
    auto asked = co_await next_event_of<event::ControlExecutionView>(window->commands);
    EXPECT_TRUE(asked.ok());
    if (!asked) co_return;
    // `shown` points into `asked`, which the second round assigns again, so it is good for these
    // checks alone.
    const execution::ExecutionRecord &shown = asked->value.record;
    EXPECT_EQ(shown.run_id, run);
    EXPECT_EQ(shown.request_id, request.request_id);
    EXPECT_EQ(shown.argv, request.argv);
    EXPECT_EQ(shown.mode, execution::ExecutionMode::Pipe);
    // The reply repeats the request value from the event and carries no error text, which means
    // that the run is on show. The asker's answer then names the window and the run.
    const ClientCommand applied(command::ExecutionViewApplied{asked->value.request, run, std::nullopt});
    EXPECT_TRUE(co_await window->commands.send(applied));
    auto done = co_await next_answer(asker->commands);
    EXPECT_TRUE(done.ok());
    if (!done) co_return;
    const auto *result = std::get_if<event::ExecutionViewApplied>(&done->value);
    EXPECT_TRUE(result && result->value.client == window_id && result->value.run_id == run)
        << done->name();

    // A window that cannot show it says why; the asker hears that.
    EXPECT_TRUE(co_await asker->commands.send(show));
    // The second round has an event of its own, and its request value goes into the reply below.
    // The first round's value belongs to a request that has been answered already.
    asked = co_await next_event_of<event::ControlExecutionView>(window->commands);
    EXPECT_TRUE(asked.ok());
    if (!asked) co_return;
    const ClientCommand failed(
        command::ExecutionViewApplied{asked->value.request, run, std::string("no room")});
    EXPECT_TRUE(co_await window->commands.send(failed));
    auto refused = co_await next_answer(asker->commands);
    const auto *error = refused ? std::get_if<event::Error>(&refused->value) : nullptr;
    EXPECT_TRUE(error && error->message == "no room");

    // Ends the sleeping program and waits for its final receipt before the test leaves. The
    // results are dropped because ask reports failures itself.
    ClientCommand stop(command::StopExecution{run});
    (void)co_await ask<event::ExecutionRecord>(*asker, std::move(stop));
    (void)co_await final_receipt(*asker, run);
  });
}

TEST(ServiceExecutions, ASettledStreamWatchedPastItsEndGivesTheReceiptAndALostOneSaysSo) {
  TempFolder home;
  // Both streams get output, three bytes on stdout and five on stderr, so one journal can be
  // removed later while the other can still be read.
  const auto request = request_for({"sh", "-c", "echo hi; echo oops >&2"});
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    // The workspace file sits directly in the home folder, and the host keeps its execution-output
    // folder beside it. The removal of the journal further down relies on that path.
    options.host = manager_host(home, home.path() / "workspace.json");
    auto rig = co_await ServiceRig::start(options);
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    ClientCommand start(command::StartExecution{request});
    auto accepted = co_await ask<event::ExecutionAccepted>(*client, std::move(start));
    if (!accepted) co_return;
    const auto run = accepted->record.run_id;
    auto ended = co_await final_receipt(*client, run);
    if (!ended) co_return;
    EXPECT_EQ(ended->output.at(execution::OutputStream::Stdout).next_offset, 3u);

    const std::function<bool(const ServerEvent &)> is_final = is_final_record;
    // From past the end (followed or not): nothing to send, then the receipt.
    for (const bool follow : {false, true}) {
      const ClientCommand beyond(
          command::WatchExecution{run, {{execution::OutputStream::Stdout, 100}}, follow});
      EXPECT_TRUE(co_await client->commands.send(beyond));
      auto seen = co_await events_until(client->commands, is_final);
      // The receipt has to be the one event sent. A watch from past the end is no error, unlike
      // ReadExecutionOutput, which refuses an offset beyond the journal.
      EXPECT_EQ(seen.size(), 1u) << (seen.empty() ? "" : seen.front().name());
    }

    // A journal gone from disk: the stream reads as unavailable, named so.
    std::filesystem::remove(home.path() / "execution-output" / run.text() / "stdout");
    // Stderr is still on disk and stdout is gone, so one watch covers a stream that can be read
    // and one that cannot.
    const ClientCommand lost(command::WatchExecution{
        run, {{execution::OutputStream::Stderr, 0}, {execution::OutputStream::Stdout, 0}}, false});
    EXPECT_TRUE(co_await client->commands.send(lost));
    std::vector<std::string> got;
    std::optional<event::Error> error;
    for (;;) {
      auto next = co_await next_answer(client->commands);
      EXPECT_TRUE(next.ok());
      if (!next) co_return;
      if (const auto *output = std::get_if<event::ExecutionOutput>(&next->value)) {
        got.push_back(output->data_base64);
        continue;
      }
      // Anything but output ends the loop. The error is copied because `next` goes away with this
      // turn; a receipt in its place leaves `error` empty, and the check below fails.
      if (const auto *e = std::get_if<event::Error>(&next->value)) error = *e;
      break;
    }
    EXPECT_TRUE(error &&
                error->message == "watch execution " + run.text() +
                                      ": execution output is unavailable" &&
                error->run_id == run)
        << (error ? error->message : "no error");
    // Stderr's output may come before the error or not at all; the test accepts both and rules out
    // more than one piece.
    EXPECT_LE(got.size(), 1u);
    ClientCommand read(command::ReadExecutionOutput{run, execution::OutputStream::Stdout, 0});
    // A direct read fails for the same reason, but without the "watch execution" prefix and the
    // run's id that the watch puts before it.
    EXPECT_EQ(co_await refusal(*client, std::move(read)), "execution output is unavailable");
  });
}

TEST(ServiceExecutions, ArtifactsAreCollectedListedAndReadBack) {
  TempFolder home;
  // printf writes no newline, so out.txt has exactly 10 bytes, while echo makes logs/a.log the
  // four bytes "one\n". The sizes, offsets and checksum below depend on these texts.
  auto request = request_for({"sh", "-c", "printf 'the result' > out.txt; mkdir -p logs; "
                                          "echo one > logs/a.log"});
  request.cwd = home.path().string();
  // The paths are relative to the run's cwd, set above. The program does not create absent.txt, so
  // one root is sure to be missing.
  request.collect = {{"out.txt", true}, {"logs", true}, {"absent.txt", false}};
  std::filesystem::create_directories(home.path() / "state");
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home, home.path() / "state" / "workspace.json");
    auto rig = co_await ServiceRig::start(options);
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    ClientCommand start(command::StartExecution{request});
    auto accepted = co_await ask<event::ExecutionAccepted>(*client, std::move(start));
    if (!accepted) co_return;
    const auto run = accepted->record.run_id;
    auto ended = co_await final_receipt(*client, run);
    if (!ended) co_return;
    EXPECT_EQ(ended->outcome->kind, execution::OutcomeKind::Exited);

    // The final receipt carries the manifest: every root, every entry, the snapshot sums.
    EXPECT_TRUE(ended->artifacts);
    if (!ended->artifacts) co_return;
    const auto &manifest = *ended->artifacts;
    // The manifest counts as complete although absent.txt was not found: that root was asked for
    // with false, where the other two have true.
    EXPECT_TRUE(manifest.complete);
    EXPECT_EQ(manifest.expires_at_ms - manifest.collected_at_ms, execution::kArtifactRetentionMs);
    EXPECT_EQ(manifest.roots.size(), 3u);
    if (manifest.roots.size() != 3) co_return;
    // The roots stand in the order in which the request named them, so each index here matches a
    // line of request.collect.
    EXPECT_EQ(manifest.roots[0].status, execution::ArtifactStatus::Available);
    EXPECT_EQ(manifest.roots[1].status, execution::ArtifactStatus::Available);
    EXPECT_EQ(manifest.roots[2].status, execution::ArtifactStatus::Missing);
    // These pointers lead into the manifest inside `ended`, which has to stay unchanged until the
    // reads below are done.
    const execution::ArtifactEntry *result = nullptr;
    const execution::ArtifactEntry *log = nullptr;
    // Entries are looked up by path, so the test does not depend on their order. The file inside
    // logs has an entry of its own, though the request named just the folder.
    for (const auto &entry : manifest.entries) {
      if (entry.path == "out.txt") result = &entry;
      if (entry.path == "logs/a.log") log = &entry;
    }
    EXPECT_TRUE(result && log);
    if (!result || !log) co_return;
    EXPECT_EQ(result->size, 10u);
    EXPECT_EQ(result->sha256,
              std::optional<std::string>(
                  "c6ab932a934460bd21fde8c5da450ed8188bcbd6b8e6c41e0551e56e8d417b8b"));
    ClientCommand listed(command::GetExecution{run});
    auto again = co_await ask<event::ExecutionRecord>(*client, std::move(listed));
    // A later lookup has to give the same manifest as the receipt that ended the run, compared as
    // a whole.
    EXPECT_TRUE(again && again->record.artifacts == ended->artifacts);

    // Read back through the window: the bytes, then nothing at the end, then refusals.
    ClientCommand read(command::ReadArtifact{run, result->id, 0});
    auto chunk = co_await ask<event::ArtifactChunk>(*client, std::move(read));
    EXPECT_TRUE(chunk && chunk->data_base64 == base64_of("the result") && chunk->offset == 0u);
    // The log is "one\n", so reading from offset 2 leaves its last two bytes, "e\n".
    ClientCommand tail(command::ReadArtifact{run, log->id, 2});
    chunk = co_await ask<event::ArtifactChunk>(*client, std::move(tail));
    EXPECT_TRUE(chunk && chunk->data_base64 == base64_of("e\n"));
    // An offset equal to the size is allowed and gives an empty chunk, which tells a reader that
    // it has everything. Offset 11, one further, is refused.
    ClientCommand at_end(command::ReadArtifact{run, result->id, 10});
    chunk = co_await ask<event::ArtifactChunk>(*client, std::move(at_end));
    EXPECT_TRUE(chunk && chunk->data_base64.empty());
    ClientCommand beyond(command::ReadArtifact{run, result->id, 11});
    EXPECT_EQ(co_await refusal(*client, std::move(beyond)), "artifact offset exceeds file size");
    ClientCommand folder(command::ReadArtifact{run, 1000, 0});
    EXPECT_EQ(co_await refusal(*client, std::move(folder)), "artifact file does not exist");

    // A run that asked for nothing has no manifest to read from.
    ClientCommand plain_start(command::StartExecution{request_for({"true"})});
    auto plain = co_await ask<event::ExecutionAccepted>(*client, std::move(plain_start));
    if (!plain) co_return;
    auto plain_end = co_await final_receipt(*client, plain->record.run_id);
    // A run that collected nothing has no manifest at all, not an empty one, and a read from it is
    // refused with a message of its own.
    EXPECT_TRUE(plain_end && !plain_end->artifacts);
    ClientCommand none(command::ReadArtifact{plain->record.run_id, 0, 0});
    EXPECT_EQ(co_await refusal(*client, std::move(none)), "execution has no artifact manifest");
  });
}

// Writes a store and output folders by hand as an earlier host would have left them, starts a host
// on them, and checks what it answers as well as what remains on disk.
TEST(ServiceExecutions, RunsFinishedMoreThan30DaysAgoGoWithTheirFolders) {
  TempFolder home;
  const auto state = home.path() / "state";
  std::filesystem::create_directories(state / "execution-output");
  const std::uint64_t now = *executions::now_ms();
  const std::uint64_t day = 24ull * 3600 * 1000;
  // Two runs filed by an earlier daemon: one ended 40 days ago, one yesterday.
  execution::RunId old_run, recent_run;
  {
    // The store lives in this inner block, so it is closed before the host below opens the same
    // file.
    auto store = execution_store::ExecutionStore::open(state / "executions.jsonl", true);
    ASSERT_TRUE(store.ok()) << store.error().joined();
    // Takes a run through the steps of a real one, in order: received, marked running, finished a
    // second later. It checks with EXPECT because the lambda returns a value, and ASSERT works
    // just in functions that return void.
    const auto file_run = [&](std::uint64_t at) {
      auto filed = await((*store)->receive(request_for({"true"}), "host", "ws", at));
      EXPECT_TRUE(filed.ok());
      const auto run = filed->record.run_id;
      EXPECT_TRUE(await((*store)->mark_running(run, at)).ok());
      execution::ExecutionOutcome exited;
      exited.kind = execution::OutcomeKind::Exited;
      exited.exit_code = 0;
      // Both streams are marked complete without any bytes, which agrees with the empty stdout and
      // stderr files made below.
      execution::StreamOutput output;
      output[execution::OutputStream::Stdout].complete = true;
      output[execution::OutputStream::Stderr].complete = true;
      EXPECT_TRUE(await((*store)->finish(run, exited, at + 1000, output, std::nullopt)).ok());
      const auto folder = state / "execution-output" / run.text();
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "stdout") << "";
      std::ofstream(folder / "stderr") << "";
      return run;
    };
    // 40 days is well past the limit of 30 and one day well within it, so the time the test itself
    // takes cannot move either run across.
    old_run = file_run(now - 40 * day);
    recent_run = file_run(now - day);
    // Makes sure that both runs have been written out before the store closes; the host learns of
    // them from that file.
    ASSERT_TRUE(await((*store)->flush()).ok());
  }
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    // The workspace file is in the same folder as executions.jsonl and execution-output, and that
    // is how the host comes to use the store and folders prepared above.
    options.host = manager_host(home, state / "workspace.json");
    auto rig = co_await ServiceRig::start(options);
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    // The host forgot the old run and removed its folder; the recent one stays.
    ClientCommand old_get(command::GetExecution{old_run});
    EXPECT_EQ(co_await refusal(*client, std::move(old_get)), "execution does not exist");
    ClientCommand recent_get(command::GetExecution{recent_run});
    auto recent = co_await ask<event::ExecutionRecord>(*client, std::move(recent_get));
    EXPECT_TRUE(recent && recent->record.state == execution::ExecutionState::Finished);
    ClientCommand listed(command::ListExecutions{});
    auto list = co_await ask<event::Executions>(*client, std::move(listed));
    EXPECT_TRUE(list && list->records.size() == 1u);
  });
  // Looked at once the service test has returned. The second check matters as much as the first:
  // it shows that the cleanup took the old run's folder and not the whole of execution-output.
  EXPECT_FALSE(std::filesystem::exists(state / "execution-output" / old_run.text()));
  EXPECT_TRUE(std::filesystem::exists(state / "execution-output" / recent_run.text()));
}

} // namespace
} // namespace terminal_host::test
