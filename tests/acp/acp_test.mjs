// `dovrin-code-cli acp` driven by the protocol's own client library as the
// editor, against the development host running the real plugin.
//
//   node --test tests/acp/acp_test.mjs   (BUILD_DIR=build; ctest runs it)
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import * as acp from "@agentclientprotocol/sdk";

const BUILD = path.resolve(process.env.BUILD_DIR ?? "build");
const CLI = path.join(BUILD, "dovrin-code-cli");
const SETTLE_MS = "300";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "dovrin-acp-"));
const project = path.join(work, "project");
const elsewhere = path.join(work, "elsewhere");
const socket = path.join(work, "bridge.sock");
const state = path.join(work, "state.db");
fs.mkdirSync(path.join(work, "home"));
fs.mkdirSync(project);
fs.mkdirSync(elsewhere);
fs.writeFileSync(path.join(project, "notes.txt"), "some notes\n");

let host = null;

// Starts the development host on the socket; resolves once it is ready.
async function startHost(extra = [], at = socket, stateFile = state) {
  const child = spawn(
    path.join(BUILD, "dovrin-devhost"),
    ["--plugin", path.join(BUILD, "dovrin-code"), "--socket", at, "--state", stateFile, ...extra],
    { env: { ...process.env, HOME: path.join(work, "home") }, stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  await new Promise((resolve, reject) => {
    child.stderr.on("data", (d) => {
      log += d;
      if (log.includes("dovrin-devhost: ready")) resolve();
    });
    child.on("exit", (code) => reject(new Error(`devhost exited (${code}):\n${log}`)));
  });
  child.removeAllListeners("exit");
  return child;
}

async function stopHost() {
  if (host === null) return;
  const h = host;
  host = null;
  const gone = once(h, "exit");
  h.kill("SIGTERM");
  await gone;
}

// One adapter process with an SDK client on its stdio. updates holds every
// session/update received, in order.
function startAdapter(socketPath = socket, settle = SETTLE_MS) {
  const child = spawn(CLI, ["--socket", socketPath, "acp", "--settle", settle], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const updates = [];
  const waiters = [];
  const app = acp.client().onNotification("session/update", ({ params }) => {
    updates.push(params);
    for (const w of [...waiters]) w();
  });
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const connection = app.connect(stream);
  return {
    child,
    agent: connection.agent,
    updates,
    stderr: () => stderr,
    // Resolves once pred holds for the updates received.
    until(pred, what) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${what} in ${JSON.stringify(updates)}`)), 10000);
        const check = () => {
          if (!pred(updates)) return;
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(check), 1);
          resolve();
        };
        waiters.push(check);
        check();
      });
    },
    async close() {
      connection.close();
      child.stdin.end();
      if (child.exitCode === null) await once(child, "exit");
    },
  };
}

const kinds = (updates, id) =>
  updates.filter((u) => u.sessionId === id).map((u) => u.update.sessionUpdate);
const texts = (updates, id, kind) =>
  updates
    .filter((u) => u.sessionId === id && u.update.sessionUpdate === kind && u.update.content.type === "text")
    .map((u) => u.update.content.text);
const fileURI = (p) => "file://" + p.split("/").map(encodeURIComponent).join("/");

// Sends raw lines to a fresh adapter and returns the lines it wrote.
async function rawExchange(lines, count) {
  const child = spawn(CLI, ["--socket", socket, "acp", "--settle", SETTLE_MS], {
    stdio: ["pipe", "pipe", "ignore"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  for (const l of lines) child.stdin.write(l + "\n");
  const deadline = Date.now() + 10000;
  while (out.split("\n").length - 1 < count && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
  }
  child.stdin.end();
  await once(child, "exit");
  return out.split("\n").filter((l) => l !== "");
}

before(async () => {
  host = await startHost();
});

after(async () => {
  await stopHost();
  fs.rmSync(work, { recursive: true, force: true });
});

let editor;  // the first adapter, shared by the tests that follow one another
let sessionId;

test("initialize answers version 1 with the adapter's capabilities, whatever was asked", async () => {
  editor = startAdapter();
  for (const asked of [1, 7]) {
    const r = await editor.agent.request("initialize", { protocolVersion: asked, clientCapabilities: {} });
    assert.equal(r.protocolVersion, 1);
    assert.equal(r.agentCapabilities.loadSession, true);
    assert.equal(r.agentCapabilities.promptCapabilities.embeddedContext, true);
    assert.equal(r.agentCapabilities.promptCapabilities.image, false);
    assert.deepEqual(r.agentCapabilities.sessionCapabilities.list, {});
    assert.deepEqual(r.authMethods, []);
  }
});

test("initialize without a bridge says where it looked", async () => {
  const missing = path.join(work, "no-bridge.sock");
  const lonely = startAdapter(missing);
  await assert.rejects(
    lonely.agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} }),
    (err) => err.code === -32603 && err.message.includes(missing),
  );
  await lonely.close();
});

test("a new session, then a prompt with text and a resource link, streamed to end_turn", async () => {
  const created = await editor.agent.request("session/new", { cwd: project, mcpServers: [] });
  sessionId = created.sessionId;
  assert.match(sessionId, /^[0-9a-f-]{36}$/);
  const brain = created.configOptions.find((o) => o.id === "model.brain_thinking");
  assert.equal(brain.type, "select");
  assert.match(brain.description, /Global on the host/);

  const notes = path.join(project, "notes.txt");
  const r = await editor.agent.request("session/prompt", {
    sessionId,
    prompt: [
      { type: "text", text: "What is in the notes?" },
      { type: "resource_link", name: "notes.txt", uri: fileURI(notes) },
    ],
  });
  assert.equal(r.stopReason, "end_turn");
  // Every update of the turn came before the answer; the message also re-titled the session.
  const turn = kinds(editor.updates, sessionId);
  // (Live nodes that come close together may come out of order: the replay below is ordered.)
  assert.deepEqual(
    turn.filter((k) => k !== "session_info_update").sort(),
    ["agent_message_chunk", "agent_thought_chunk", "tool_call"],
  );
  const info = editor.updates.find((u) => u.update.sessionUpdate === "session_info_update");
  assert.equal(info?.update.title, "project · What is in the notes?");
  assert.deepEqual(texts(editor.updates, sessionId, "agent_message_chunk"), ["You said: What is in the notes?"]);
  const call = editor.updates.find((u) => u.update.sessionUpdate === "tool_call").update;
  assert.equal(call.title, "list_attachments");
  assert.deepEqual(call.rawInput.files, [notes]);
});

test("an embedded text resource goes into the message as a fenced block", async () => {
  const start = editor.updates.length;
  const r = await editor.agent.request("session/prompt", {
    sessionId,
    prompt: [
      { type: "text", text: "Look:" },
      { type: "resource", resource: { uri: "file:///x/a.md", text: "one\ntwo" } },
    ],
  });
  assert.equal(r.stopReason, "end_turn");
  assert.deepEqual(texts(editor.updates.slice(start), sessionId, "agent_message_chunk"), [
    "You said: Look:\n\nfile:///x/a.md\n```\none\ntwo\n```",
  ]);
});

test("a refused attachment fails the prompt, naming it, and nothing is sent", async () => {
  const start = editor.updates.length;
  const gone = path.join(project, "gone.txt");
  await assert.rejects(
    editor.agent.request("session/prompt", {
      sessionId,
      prompt: [{ type: "text", text: "hi" }, { type: "resource_link", name: "gone", uri: fileURI(gone) }],
    }),
    (err) => err.message.includes(gone),
  );
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(editor.updates.length, start, "the agent answered a message that was not to be sent");
});

test("a prompt for an unknown session is an error naming it", async () => {
  await assert.rejects(
    editor.agent.request("session/prompt", { sessionId: "no-such-session", prompt: [{ type: "text", text: "hi" }] }),
    (err) => err.code === -32002 && err.message.includes("no-such-session"),
  );
});

// The session chain's status as the bridge lists it.
async function chainStatus(id) {
  const child = spawn(CLI, ["--socket", socket, "--json", "chains", "--cwd", project], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  await once(child, "exit");
  const chains = JSON.parse(out);
  // In display order: the session chain before the chains it delegated to.
  return chains.find((c) => c.session_id === id)?.status;
}

test("cancel during a prompt stops the chains and answers cancelled", async () => {
  // A settle time no turn reaches here: the turn can only end by the cancel.
  const patient = startAdapter(socket, "60000");
  await patient.agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const prompt = patient.agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "take your time" }] });
  await patient.until((u) => u.some((x) => x.update.sessionUpdate === "agent_message_chunk"), "reply");
  assert.equal(await chainStatus(sessionId), "active");
  await patient.agent.notify("session/cancel", { sessionId });
  assert.equal((await prompt).stopReason, "cancelled");
  assert.equal(await chainStatus(sessionId), "closed");

  // Cancelled as soon as asked: answered at once, whether or not it was sent.
  const quick = patient.agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "never mind" }] });
  await patient.agent.notify("session/cancel", { sessionId });
  assert.equal((await quick).stopReason, "cancelled");
  await patient.close();
});

test("a paced turn with a progress message ends after the reply, not at the progress message", async () => {
  // Nodes 50 ms apart; the settle time is ten steps.
  const pacedSocket = path.join(work, "paced.sock");
  const paced = await startHost(["--agent-pace", "50"], pacedSocket, ":memory:");
  const ed = startAdapter(pacedSocket, "500");
  try {
    await ed.agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId: id } = await ed.agent.request("session/new", { cwd: project, mcpServers: [] });
    const r = await ed.agent.request("session/prompt", {
      sessionId: id,
      prompt: [{ type: "text", text: "delegate the tests" }],
    });
    assert.equal(r.stopReason, "end_turn");
    const mine = ed.updates.filter((u) => u.sessionId === id).map((u) => u.update);
    const thoughts = mine.filter((u) => u.sessionUpdate === "agent_thought_chunk").map((u) => u.content.text);
    const progress = thoughts.findIndex((t) => t.startsWith("Working on it: "));
    const reply = mine.findIndex((u) => u.sessionUpdate === "agent_message_chunk");
    assert.ok(progress >= 0, JSON.stringify(mine));
    assert.ok(reply >= 0, "the turn ended before the reply: " + JSON.stringify(mine));
    assert.equal(mine[reply].content.text, "You said: delegate the tests");
    // The delegated child went on after the reply, and that work came in the turn too.
    const child = mine.filter((u) => typeof u.toolCallId === "string" && u.toolCallId.startsWith("chain:"));
    assert.equal(child[0].sessionUpdate, "tool_call");
    assert.equal(child.at(-1).status, "completed", JSON.stringify(child));
  } finally {
    await ed.close();
    paced.kill("SIGTERM");
    await once(paced, "exit");
  }
});

test("load on a second process replays the history in order", async () => {
  const second = startAdapter();
  await second.agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  await second.agent.request("session/load", { sessionId, cwd: project, mcpServers: [] });
  const replay = kinds(second.updates, sessionId);
  // The first message: its words, its attachment as a link, then the agent's turn.
  assert.deepEqual(replay.slice(0, 5), [
    "user_message_chunk",
    "user_message_chunk",
    "agent_thought_chunk",
    "tool_call",
    "agent_message_chunk",
  ]);
  assert.deepEqual(second.updates[1].update.content, {
    type: "resource_link",
    name: "notes.txt",
    uri: fileURI(path.join(project, "notes.txt")),
  });
  // The user's own words, not the workspace context the bridge sent with them.
  const said = texts(second.updates, sessionId, "user_message_chunk");
  assert.equal(said[0], "What is in the notes?");
  assert.equal(said[1], "Look:\n\nfile:///x/a.md\n```\none\ntwo\n```");
  assert.deepEqual(texts(second.updates, sessionId, "agent_message_chunk").slice(0, 2), [
    "You said: What is in the notes?",
    "You said: Look:\n\nfile:///x/a.md\n```\none\ntwo\n```",
  ]);

  await assert.rejects(
    second.agent.request("session/load", { sessionId: "no-such-session", cwd: project, mcpServers: [] }),
    (err) => err.code === -32002 && err.message.includes("no-such-session"),
  );
  await second.close();
});

test("list gives only the directory's sessions", async () => {
  const other = await editor.agent.request("session/new", { cwd: elsewhere, mcpServers: [] });
  const here = await editor.agent.request("session/list", { cwd: project });
  const ids = here.sessions.map((s) => s.sessionId);
  assert.ok(ids.includes(sessionId));
  assert.ok(!ids.includes(other.sessionId));
  for (const s of here.sessions) assert.equal(s.cwd, project);
  const there = await editor.agent.request("session/list", { cwd: elsewhere });
  assert.deepEqual(there.sessions.map((s) => s.sessionId), [other.sessionId]);
});

test("choosing a model is model.select", async () => {
  const r = await editor.agent.request("session/set_config_option", {
    sessionId,
    configId: "model.brain_thinking",
    value: "3",
  });
  assert.equal(r.configOptions.find((o) => o.id === "model.brain_thinking").currentValue, "3");
  // Global on the host: every session open here is told.
  await editor.until(
    (u) =>
      u.some(
        (x) =>
          x.sessionId === sessionId &&
          x.update.sessionUpdate === "config_option_update" &&
          x.update.configOptions.find((o) => o.id === "model.brain_thinking").currentValue === "3",
      ),
    "config_option_update",
  );
});

test("malformed JSON-RPC gets the standard errors, naming the member", async () => {
  const lines = await rawExchange(
    [
      '{"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/"}}',
      "not json",
      "[]",
      '{"id":2,"method":"initialize"}',
      '{"jsonrpc":"2.0","id":true,"method":"initialize"}',
      '{"jsonrpc":"2.0","id":3,"method":"initialize","params":{}}',
      '{"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":1}}',
      '{"jsonrpc":"2.0","id":5,"method":"session/nope"}',
      '{"jsonrpc":"2.0","id":6,"method":"session/new","params":{"cwd":7}}',
      '{"jsonrpc":"2.0","id":"p","method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"image","data":"","mimeType":"image/png"}]}}',
      '{"jsonrpc":"2.0","method":"session/nope"}',
      '{"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"sessionId":"s"}}',
    ],
    11,
  );
  const want = [
    '{"error":{"code":-32600,"message":"\\"initialize\\" must come before \\"session/new\\""},"id":1,"jsonrpc":"2.0"}',
    '{"error":{"code":-32700,"message":"parse error: invalid JSON: syntax error at offset 0"},"id":null,"jsonrpc":"2.0"}',
    '{"error":{"code":-32600,"message":"batches are not supported: send one object"},"id":null,"jsonrpc":"2.0"}',
    '{"error":{"code":-32600,"message":"\\"jsonrpc\\" must be \\"2.0\\""},"id":2,"jsonrpc":"2.0"}',
    '{"error":{"code":-32600,"message":"\\"id\\" must be a string, a number or null"},"id":null,"jsonrpc":"2.0"}',
    '{"error":{"code":-32602,"message":"params.protocolVersion is required"},"id":3,"jsonrpc":"2.0"}',
    null, // the initialize answer
    '{"error":{"code":-32601,"message":"unknown method \\"session/nope\\""},"id":5,"jsonrpc":"2.0"}',
    '{"error":{"code":-32602,"message":"params.cwd must be a string"},"id":6,"jsonrpc":"2.0"}',
    '{"error":{"code":-32602,"message":"params.prompt[0]: content of type \\"image\\" is not supported (text, resource_link and text resources are)"},"id":"p","jsonrpc":"2.0"}',
    '{"error":{"code":-32602,"message":"params.prompt is required"},"id":7,"jsonrpc":"2.0"}',
  ];
  assert.equal(lines.length, want.length, lines.join("\n"));
  for (let i = 0; i < want.length; i++) {
    if (want[i] === null) {
      assert.equal(JSON.parse(lines[i]).result.protocolVersion, 1);
    } else {
      assert.equal(lines[i], want[i]);
    }
  }
});

test("the bridge going away fails the prompt; the next one reconnects", async () => {
  await editor.close();
  assert.doesNotMatch(editor.stderr(), /^\{/m, "JSON on stderr");
  // Two seconds to settle: the host is surely gone before the turn could end.
  const ed = startAdapter(socket, "2000");
  await ed.agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const prompt = ed.agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "still there?" }] });
  // The reply is in, the turn not yet settled: the host goes away now.
  await ed.until((u) => u.some((x) => x.update.sessionUpdate === "agent_message_chunk"), "reply");
  await stopHost();
  await assert.rejects(prompt, (err) => /bridge/.test(err.message));

  host = await startHost();
  const r = await ed.agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "back again" }] });
  assert.equal(r.stopReason, "end_turn");
  assert.ok(texts(ed.updates, sessionId, "agent_message_chunk").includes("You said: back again"));
  await ed.close();
});
