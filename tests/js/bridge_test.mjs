// Unit tests of web/bridge.js: the bridge runs in a vm context set up like the main frame of an
// app window, with a recording stand-in for the shell's invoke function. These tests look at what
// a page cannot see in the real shell: exactly what each method sends, and how replies and
// rejections come back.
//
//   node --test tests/js/

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";

const BRIDGE = fs.readFileSync(new URL("../../web/bridge.js", import.meta.url), "utf8");
// The bridge's members and globals, which tests/e2e/test_bridge.py reads too.
const SURFACE = JSON.parse(fs.readFileSync(new URL("../bridge_surface.json", import.meta.url), "utf8"));
const GLOBALS = SURFACE.globals;
const NAMES = ["korrinDesktop", ...GLOBALS];
const BASE_KEYS = SURFACE.base;
const GROUPS = Object.keys(SURFACE.groups);

// A reply table entry that makes the call reject with `value`.
class Rejection {
  constructor(value) {
    this.value = value;
  }
}
const rejects = (value) => new Rejection(value);

// A page with the bridge run in it. `replies` maps command names to a value, a function of
// (arg, options) or rejects(value); any other name is refused as the shell refuses it.
const FAKE = Symbol("fake invoke");
const ABSENT = Symbol("no invoke");

function page({ flags, replies = {}, invoke = FAKE, framed = false, before = "" } = {}) {
  const context = vm.createContext({});
  const win = vm.runInContext("globalThis", context);
  const calls = [];
  const listeners = [];
  const PagePromise = vm.runInContext("Promise", context);
  vm.runInContext("globalThis.window = globalThis;", context);
  win.top = framed ? {} : win;
  win.TextEncoder = TextEncoder;
  win.TextDecoder = TextDecoder;
  win.document = {
    fullscreenElement: null,
    addEventListener(type, fn) {
      listeners.push({ type, fn });
    },
  };
  if (flags !== undefined) win.__krShellFlags = flags;
  if (invoke === FAKE) {
    win.__ipcInvoke = function (name, arg, options) {
      calls.push({ name, arg, options });
      return new PagePromise((resolve, reject) => {
        const entry = Object.hasOwn(replies, name) ? replies[name] : rejects(`Command ${name} not found`);
        const value = typeof entry === "function" ? entry(arg, options) : entry;
        if (value instanceof Rejection) reject(value.value);
        else resolve(value);
      });
    };
  } else if (invoke !== ABSENT) {
    win.__ipcInvoke = invoke;
  }
  if (before) vm.runInContext(before, context);
  const run = () => vm.runInContext(BRIDGE, context, { filename: "bridge.js" });
  run();
  return {
    context,
    win,
    calls,
    listeners,
    run,
    kd: win.korrinDesktop,
    eval: (code) => vm.runInContext(code, context),
    fire(type) {
      for (const l of listeners) if (l.type === type) l.fn({ type });
    },
  };
}

// Objects made in the page's realm have its prototypes; JSON gives plain ones to compare with,
// and also proves that what the bridge sends is what the shell will receive as JSON.
const plain = (value) => JSON.parse(JSON.stringify(value));
const bytes = (view) => Array.from(view);
const tagOf = (value) => Object.prototype.toString.call(value);
const settle = () => new Promise((resolve) => setImmediate(resolve));

async function rejectionOf(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail("expected a rejection");
}

// Collects the unhandled rejections that occur while `body` runs and shortly after.
async function unhandledDuring(body) {
  const seen = [];
  const onRejection = (reason) => seen.push(reason);
  process.on("unhandledRejection", onRejection);
  try {
    await body();
    await settle();
    await settle();
  } finally {
    process.off("unhandledRejection", onRejection);
  }
  return seen;
}

// What the invoke function resolves a cloud call with: the status, the header JSON's text, and
// the body in an array of its own (or, with `pad`, a view into a larger buffer).
function cloudReply(status, headersText, body, { pad = 0 } = {}) {
  const tail = typeof body === "string" ? new TextEncoder().encode(body) : Uint8Array.from(body);
  const out = new Uint8Array(pad + tail.length);
  out.set(tail, pad);
  return { status, headers: headersText, body: pad ? new Uint8Array(out.buffer, pad) : out };
}

describe("running the bridge", () => {
  test("a top-level page with the invoke function gets the bridge and the four globals", () => {
    const p = page();
    assert.equal(typeof p.kd, "object");
    assert.equal(p.kd.version, 1);
    for (const name of GLOBALS) assert.equal(typeof p.win[name], "function", name);
    assert.deepEqual(p.listeners.map((l) => l.type), ["fullscreenchange"]);
    assert.equal(p.calls.length, 0, "running the bridge sends nothing");
  });

  test("defines nothing without an invoke function or outside the top-level frame", () => {
    const cases = [
      ["no invoke function", { invoke: ABSENT }],
      ["invoke set to undefined", { before: "window.__ipcInvoke = undefined;" }],
      ["invoke set to null", { before: "window.__ipcInvoke = null;" }],
      ["invoke is a string", { invoke: "__ipcInvoke" }],
      ["invoke is a plain object", { invoke: { call() {} } }],
      ["inside a frame", { framed: true }],
    ];
    for (const [label, options] of cases) {
      const p = page(options);
      for (const name of NAMES) assert.equal(p.win[name], undefined, `${label}: ${name}`);
      assert.deepEqual(p.listeners, [], `${label}: no fullscreen listener`);
      assert.equal(p.calls.length, 0, label);
    }
  });

  test("a second run in the same document changes nothing", () => {
    const p = page({ flags: { account: true, suite: true } });
    const before = Object.fromEntries(NAMES.map((n) => [n, p.win[n]]));
    const got = [];
    p.kd.onOpenFiles((list) => got.push(list));
    p.kd.control.onRequest((message, session, reply) => reply("first bridge"));
    p.win.__krShellFlags = { account: false, suite: false };
    p.run();
    for (const name of NAMES) assert.equal(p.win[name], before[name], name);
    assert.equal(p.listeners.length, 1, "one fullscreen listener");
    p.win.__krDesktopOpen(["/after/rerun"]);
    p.win.__krDesktopControl(3, '{"id":1}', { id: "s" });
    assert.deepEqual(plain(got), [["/after/rerun"]]);
    assert.deepEqual(plain(p.calls), [{ name: "kr_control_reply", arg: { id: 3, answer: "first bridge" } }]);
  });

  test("the bridge is listed among the window's properties; the globals are hidden", () => {
    const p = page();
    const keys = p.eval("Object.keys(window)");
    assert.ok(keys.includes("korrinDesktop"));
    for (const name of GLOBALS) assert.ok(!keys.includes(name), name);
    for (const name of NAMES) {
      const d = Object.getOwnPropertyDescriptor(p.win, name);
      assert.deepEqual(
        { writable: d.writable, enumerable: d.enumerable, configurable: d.configurable },
        { writable: false, enumerable: name === "korrinDesktop", configurable: false },
        name);
    }
  });

  test("assigning or deleting the bridge or a global leaves it in place", () => {
    const p = page();
    for (const name of NAMES) {
      const value = p.win[name];
      assert.throws(() => p.eval(`"use strict"; window.${name} = {};`), { name: "TypeError" }, `assign ${name}`);
      // A browser also throws on a strict delete; Node's vm global only answers false.
      assert.equal(p.eval(`delete window.${name}`), false, `delete ${name}`);
      p.eval(`window.${name} = null;`);
      assert.equal(p.win[name], value, name);
    }
  });

  test("the bridge and every group are frozen", () => {
    const p = page({ flags: { account: true, suite: true } });
    assert.ok(Object.isFrozen(p.kd));
    for (const group of ["account", "cloud", "windows", "control", "updates"]) {
      assert.ok(Object.isFrozen(p.kd[group]), group);
    }
    const info = p.kd.info;
    p.eval(`korrinDesktop.info = null; korrinDesktop.extra = 1; korrinDesktop.account.status = null;`);
    assert.equal(p.kd.info, info);
    assert.equal(p.kd.extra, undefined);
    assert.equal(typeof p.kd.account.status, "function");
  });

  test("keeps working after the page replaces the built-ins it relies on", async () => {
    const answer = cloudReply(200, '{"x":"1"}', '{"ok":true}', { pad: 2 });
    const p = page({
      flags: { account: true, suite: false },
      replies: { kr_write_file: null, kr_cloud_request: answer, kr_stat: rejects("not_allowed: no") },
    });
    const PageError = p.eval("Error");
    p.eval(`
      JSON = undefined; Promise = undefined; TextEncoder = undefined; TextDecoder = undefined;
      Uint8Array = undefined; DataView = undefined; ArrayBuffer.isView = () => false;
      encodeURIComponent = (s) => s; String = () => "replaced"; Error = function () {};
      Object.freeze = undefined; Object.defineProperty = undefined; Reflect.apply = undefined;
      Array.isArray = () => false;
      Array.prototype.push = Array.prototype.shift = Array.prototype.slice = undefined;
      Promise = undefined;
    `);
    const data = new Uint8Array([9, 8, 7, 6, 5, 4]);
    await p.kd.writeFile("/a b", new DataView(data.buffer, 1, 2));
    assert.deepEqual(bytes(p.calls[0].arg), [8, 7]);
    assert.equal(p.calls[0].options.headers["x-kr-path"], "%2Fa%20b");

    const reply = await p.kd.cloud.request({ method: "post", path: "/v1", body: { a: 1 } });
    assert.equal(new TextDecoder().decode(p.calls[1].arg), '{"a":1}');
    assert.equal(p.calls[1].options.headers["x-kr-method"], "POST");
    assert.deepEqual(plain(reply.headers), { x: "1" });
    assert.deepEqual(plain(reply.json()), { ok: true });

    const error = await rejectionOf(p.kd.stat("/s"));
    assert.ok(error instanceof PageError);
    assert.equal(error.code, "not_allowed");

    const got = [];
    p.win.__krDesktopOpen(["/1"]);
    p.win.__krDesktopOpen(["/2"]);
    p.kd.onOpenFiles((list) => got.push(list));
    assert.deepEqual(plain(got), [["/1"], ["/2"]]);
  });
});

describe("flags", () => {
  test("choose the groups of the bridge", () => {
    // (flags object or undefined for none, the groups the flags take away; the others stay)
    const suiteOnly = ["windows", "control"];
    const accountOnly = ["account", "cloud"];
    const cases = [
      [undefined, suiteOnly],
      [null, suiteOnly],
      [{}, suiteOnly],
      [{ account: true, suite: false }, suiteOnly],
      [{ account: false, suite: false }, [...accountOnly, ...suiteOnly]],
      [{ account: true, suite: true }, []],
      [{ account: false, suite: true }, accountOnly],
      // Only the exact booleans count: anything else is the default.
      [{ account: 0, suite: 1 }, suiteOnly],
      [{ account: null, suite: "true" }, suiteOnly],
    ];
    for (const [flags, removed] of cases) {
      const groups = GROUPS.filter((g) => !removed.includes(g));
      const p = page({ flags });
      assert.deepEqual(Object.keys(p.kd), [...BASE_KEYS, ...groups], JSON.stringify(flags));
      for (const name of GLOBALS) assert.equal(typeof p.win[name], "function", `${JSON.stringify(flags)}: ${name}`);
    }
  });

  test("each group has its full set of members", () => {
    const p = page({ flags: { account: true, suite: true } });
    const members = Object.fromEntries(GROUPS.map((g) => [g, Object.keys(p.kd[g])]));
    assert.deepEqual(members, SURFACE.groups);
  });
});

describe("what the methods send", () => {
  const filters = [{ name: "Drawings", extensions: ["dxf", "dwg"] }];
  // (label, the call, command name, the JSON argument it must carry)
  const cases = [
    ["openDialog without options", (kd) => kd.openDialog(),
      "kr_open_dialog", { opts: { multiple: false, filters: [], title: null } }],
    ["openDialog with every option", (kd) => kd.openDialog({ multiple: 1, filters, title: "Open" }),
      "kr_open_dialog", { opts: { multiple: true, filters, title: "Open" } }],
    ["openDialog with empty options", (kd) => kd.openDialog({ multiple: "", filters: 0, title: "" }),
      "kr_open_dialog", { opts: { multiple: false, filters: [], title: null } }],
    ["saveDialog without options", (kd) => kd.saveDialog(),
      "kr_save_dialog", { opts: { defaultPath: null, filters: [], title: null } }],
    ["saveDialog with every option", (kd) => kd.saveDialog({ defaultPath: "/home/a/x.dxf", filters, title: "Save" }),
      "kr_save_dialog", { opts: { defaultPath: "/home/a/x.dxf", filters, title: "Save" } }],
    ["openFolderDialog without options", (kd) => kd.openFolderDialog(),
      "kr_open_folder_dialog", { opts: { title: null } }],
    ["openFolderDialog with a title", (kd) => kd.openFolderDialog({ title: "Pick" }),
      "kr_open_folder_dialog", { opts: { title: "Pick" } }],
    ["readFile converts the path to text", (kd) => kd.readFile(42), "kr_read_file", { path: "42" }],
    ["stat converts the path to text", (kd) => kd.stat({ toString: () => "/s" }), "kr_stat", { path: "/s" }],
    ["listDir", (kd) => kd.listDir("/d"), "kr_list_dir", { path: "/d" }],
    ["launchFiles", (kd) => kd.launchFiles(), "kr_launch_files", {}],
    ["info", (kd) => kd.info(), "kr_info", {}],
    ["account.status", (kd) => kd.account.status(), "kr_account_status", {}],
    ["account.signIn", (kd) => kd.account.signIn(), "kr_account_sign_in", {}],
    ["account.cancel", (kd) => kd.account.cancel(), "kr_account_cancel", {}],
    ["account.signOut", (kd) => kd.account.signOut(), "kr_account_sign_out", {}],
    ["account.openDevicePage", (kd) => kd.account.openDevicePage(), "kr_account_open_device", {}],
    ["account.open", (kd) => kd.account.open(), "kr_account_window", {}],
    ["account.closeWindow", (kd) => kd.account.closeWindow(), "kr_close_window", {}],
    ["windows.open without options", (kd) => kd.windows.open(),
      "kr_windows_open", { args: { app: "", paths: [], search: "" } }],
    ["windows.open converts to text", (kd) => kd.windows.open({ app: "drafta", paths: ["/a.dxf", 7], search: 3 }),
      "kr_windows_open", { args: { app: "drafta", paths: ["/a.dxf", "7"], search: "3" } }],
    ["windows.list", (kd) => kd.windows.list(), "kr_windows_list", {}],
    ["windows.focus converts the id to text", (kd) => kd.windows.focus(5), "kr_windows_focus", { id: "5" }],
    ["windows.focusHub", (kd) => kd.windows.focusHub(), "kr_windows_focus_hub", {}],
    ["windows.closeSelf", (kd) => kd.windows.closeSelf(), "kr_close_window", {}],
    ["control.start", (kd) => kd.control.start(), "kr_control_start", {}],
    ["control.stop", (kd) => kd.control.stop(), "kr_control_stop", {}],
    ["control.server", (kd) => kd.control.server(), "kr_control_server", {}],
    ["control.newToken", (kd) => kd.control.newToken(), "kr_control_new_token", {}],
    ["control.dropSession converts the id to text", (kd) => kd.control.dropSession(9),
      "kr_control_drop_session", { id: "9" }],
    ["updates.status", (kd) => kd.updates.status(), "kr_updates_status", {}],
    ["updates.check", (kd) => kd.updates.check(), "kr_updates_check", {}],
    ["updates.setAuto takes the truth value", (kd) => kd.updates.setAuto("yes"), "kr_updates_set_auto", { on: true }],
    ["updates.setAuto without a value", (kd) => kd.updates.setAuto(), "kr_updates_set_auto", { on: false }],
  ];

  test("every member that calls a command has a case here", () => {
    // Tested in their own sections below: the two that send bytes and headers.
    const elsewhere = ["writeFile", "cloud.request"];
    const covered = new Set(cases.map(([label]) => label.split(" ")[0]));
    const members = [
      ...BASE_KEYS,
      ...GROUPS.flatMap((g) => SURFACE.groups[g].map((m) => `${g}.${m}`)),
    ];
    const p = page({ flags: { account: true, suite: true } });
    const value = (path) => path.split(".").reduce((o, k) => o[k], p.kd);
    for (const member of members) {
      const leaf = member.split(".").pop();
      if (typeof value(member) !== "function" || /^on[A-Z]/.test(leaf) || elsewhere.includes(member)) continue;
      assert.ok(covered.has(member), `${member} has no case of what it sends`);
    }
  });

  test("each method sends its command with its argument object and no headers", async () => {
    for (const [label, run, name, arg] of cases) {
      const p = page({ flags: { account: true, suite: true }, replies: { [name]: null } });
      await run(p.kd);
      assert.equal(p.calls.length, 1, label);
      assert.equal(p.calls[0].name, name, label);
      assert.deepEqual(plain(p.calls[0].arg), arg, label);
      assert.equal(p.calls[0].options?.headers, undefined, label);
    }
  });

  test("command methods resolve with the reply itself", async () => {
    const reply = { size: 3, mtime: 1700000000000 };
    const p = page({
      flags: { account: true, suite: true },
      replies: { kr_stat: reply, kr_info: reply, kr_windows_list: reply },
    });
    assert.equal(await p.kd.stat("/x"), reply);
    assert.equal(await p.kd.info(), reply);
    assert.equal(await p.kd.windows.list(), reply);
  });

  test("the listener setters send nothing and return undefined", () => {
    const p = page({ flags: { account: true, suite: true } });
    const setters = [p.kd.onOpenFiles, p.kd.account.onChange, p.kd.windows.onChange, p.kd.control.onRequest];
    for (const set of setters) assert.equal(set(() => {}), undefined);
    assert.equal(p.calls.length, 0);
  });
});

describe("readFile", () => {
  test("resolves with a Uint8Array whatever form the bytes arrive in", async () => {
    const same = new Uint8Array([1, 2, 3]);
    const cases = [
      ["a Uint8Array is returned as it is", same, [1, 2, 3]],
      ["an ArrayBuffer is viewed whole", new Uint8Array([4, 5]).buffer, [4, 5]],
      ["a list of numbers is made into bytes", [6, 7, 8], [6, 7, 8]],
    ];
    for (const [label, reply, expected] of cases) {
      const p = page({ replies: { kr_read_file: reply } });
      const got = await p.kd.readFile("/f");
      assert.equal(tagOf(got), "[object Uint8Array]", label);
      assert.deepEqual(bytes(got), expected, label);
      if (reply === same) assert.equal(got, same, label);
    }
  });

  test("a refusal rejects with the code of its text", async () => {
    const p = page({ replies: { kr_read_file: rejects("not_allowed: the app can reach only files you opened") } });
    const error = await rejectionOf(p.kd.readFile("/etc/passwd"));
    assert.equal(error.code, "not_allowed");
    assert.equal(error.message, "not_allowed: the app can reach only files you opened");
  });
});

describe("writeFile", () => {
  test("sends the bytes of any view without copying them", async () => {
    const buffer = new Uint8Array([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]).buffer;
    const whole = new Uint8Array(buffer);
    // (label, data, bytes sent, byte offset of the sent view)
    const cases = [
      ["a data view over bytes 4 to 8", new DataView(buffer, 4, 4), [4, 5, 6, 7], 4],
      ["a Uint8Array", whole, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], 0],
      ["an Int16Array over bytes 2 to 6", new Int16Array(buffer, 2, 2), [2, 3, 4, 5], 2],
      ["an ArrayBuffer", buffer, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], 0],
    ];
    for (const [label, data, sent, offset] of cases) {
      const p = page({ replies: { kr_write_file: null } });
      assert.equal(await p.kd.writeFile("/f", data), undefined, label);
      const { name, arg } = p.calls[0];
      assert.equal(name, "kr_write_file", label);
      assert.equal(tagOf(arg), "[object Uint8Array]", label);
      assert.deepEqual(bytes(arg), sent, label);
      assert.equal(arg.buffer, buffer, `${label}: same memory`);
      assert.equal(arg.byteOffset, offset, label);
    }
    const p = page({ replies: { kr_write_file: null } });
    await p.kd.writeFile("/f", whole);
    assert.equal(p.calls[0].arg, whole, "a Uint8Array is sent as it is");
  });

  test("sends the path percent-encoded in x-kr-path", async () => {
    const cases = [
      ["/home/a b/c.dxf", "%2Fhome%2Fa%20b%2Fc.dxf"],
      ["/tmp/ü#?&=+.txt", "%2Ftmp%2F%C3%BC%23%3F%26%3D%2B.txt"],
      [7, "7"],
    ];
    for (const [path, header] of cases) {
      const p = page({ replies: { kr_write_file: null } });
      await p.kd.writeFile(path, new Uint8Array([1]));
      assert.deepEqual(plain(p.calls[0].options), { headers: { "x-kr-path": header } }, String(path));
    }
  });

  test("data that is not bytes rejects with a TypeError and sends nothing", async () => {
    for (const data of [[1, 2, 3], "text", null, undefined, { length: 2, 0: 1, 1: 2 }, 5]) {
      const p = page({ replies: { kr_write_file: null } });
      const pending = p.kd.writeFile("/f", data);
      const error = await rejectionOf(pending);
      assert.equal(error.name, "TypeError", String(data));
      assert.equal(error.message, "writeFile needs bytes (Uint8Array)");
      assert.equal(error.code, undefined);
      assert.equal(p.calls.length, 0, String(data));
    }
  });

  test("a refusal rejects with the code of its text and resolves with nothing otherwise", async () => {
    const p = page({ replies: { kr_write_file: rejects("not_allowed: no grant") } });
    const error = await rejectionOf(p.kd.writeFile("/f", new Uint8Array(1)));
    assert.equal(error.code, "not_allowed");
    const q = page({ replies: { kr_write_file: { unexpected: true } } });
    assert.equal(await q.kd.writeFile("/f", new Uint8Array(1)), undefined);
  });
});

describe("call and fail", () => {
  test("the code is the leading lower-case word before a colon and a blank", async () => {
    const cases = [
      ["not_allowed: the app can reach only files you opened or saved, or folders you chose", "not_allowed"],
      ["off: not the suite", "off"],
      ["_: underscore alone", "_"],
      ["busy:  two blanks", "busy"],
      ["Command kr_x not found", "error"],
      ["no hub", "error"],
      ["Not_allowed: x", "error"],
      ["a1: x", "error"],
      ["off:x", "error"],
      ["off : x", "error"],
      [": x", "error"],
      ["unknown app drafta", "error"],
      ["", "error"],
    ];
    for (const [text, code] of cases) {
      const p = page({ replies: { kr_stat: rejects(text) } });
      const PageError = p.eval("Error");
      const error = await rejectionOf(p.kd.stat("/x"));
      assert.ok(error instanceof PageError, text);
      assert.equal(error.message, text);
      assert.equal(error.code, code, text);
    }
  });

  test("a rejection that is not a text gives its message or its string form", async () => {
    const cases = [
      ["an Error", new Error("off: from an error"), "off: from an error", "off"],
      ["an object with a message", { message: "not_allowed: obj" }, "not_allowed: obj", "not_allowed"],
      ["an object with an empty message", { message: "" }, "[object Object]", "error"],
      ["a message that is a number", { message: 404 }, "404", "error"],
      ["a message that is an object", { message: { toString: () => "gone: away" } }, "gone: away", "gone"],
      ["a message that is null", { message: null, toString: () => "own: form" }, "own: form", "own"],
      ["a message whose string form is empty", { message: [] }, "[object Object]", "error"],
      ["an object with a string form", { toString: () => "busy: later" }, "busy: later", "busy"],
      ["a number", 42, "42", "error"],
      ["null", null, "null", "error"],
      ["undefined", undefined, "undefined", "error"],
    ];
    for (const [label, value, message, code] of cases) {
      const p = page({ replies: { kr_stat: rejects(value) } });
      const error = await rejectionOf(p.kd.stat("/x"));
      assert.equal(error.message, message, label);
      assert.equal(error.code, code, label);
    }
  });

  test("an unknown command gets the code error", async () => {
    const p = page();
    const error = await rejectionOf(p.kd.launchFiles());
    assert.equal(error.message, "Command kr_launch_files not found");
    assert.equal(error.code, "error");
  });

  test("an invoke function that throws gives a rejection, not an exception", async () => {
    const p = page({ invoke: () => { throw new Error("off: thrown"); } });
    const pending = p.kd.info();
    const error = await rejectionOf(pending);
    assert.equal(error.code, "off");
  });
});

describe("cloud.request", () => {
  const text = (s) => bytes(new TextEncoder().encode(s));
  // (label, options, method, path, body bytes, content type)
  const cases = [
    ["only a path", { path: "/v1/me" }, "GET", "/v1/me", [], "application/octet-stream"],
    ["no options", undefined, "GET", "", [], "application/octet-stream"],
    ["a lower-case method", { method: "delete", path: "/v1/x" }, "DELETE", "/v1/x", [], "application/octet-stream"],
    ["an empty method", { method: "", path: "/p" }, "GET", "/p", [], "application/octet-stream"],
    ["a null body with a type", { body: null, contentType: "image/png" }, "GET", "", [], "image/png"],
    ["a text body", { method: "PUT", body: "héllo" }, "PUT", "", text("héllo"), "text/plain; charset=utf-8"],
    ["a text body with a type", { body: "a,b", contentType: "text/csv" }, "GET", "", text("a,b"), "text/csv"],
    ["an object body ignores the type",
      { method: "post", path: "/v1/x", body: { a: 1, b: ["x"] }, contentType: "text/csv" },
      "POST", "/v1/x", text('{"a":1,"b":["x"]}'), "application/json"],
    ["a list body is JSON", { body: [1, 2] }, "GET", "", text("[1,2]"), "application/json"],
    ["a number body is JSON", { body: 0 }, "GET", "", text("0"), "application/json"],
    ["a Uint8Array body", { body: new Uint8Array([1, 2, 250]) }, "GET", "", [1, 2, 250], "application/octet-stream"],
    ["a data view body", { body: new DataView(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2) }, "GET", "", [8, 7],
      "application/octet-stream"],
    ["an ArrayBuffer body with a type", { body: new Uint8Array([5]).buffer, contentType: "application/zip" }, "GET", "",
      [5], "application/zip"],
    ["a path is sent as written", { path: "/a b?q=ü" }, "GET", "/a b?q=ü", [], "application/octet-stream"],
  ];

  test("encodes the method, path, body and content type", async () => {
    for (const [label, options, method, path, body, type] of cases) {
      const p = page({ replies: { kr_cloud_request: cloudReply(200, "{}", "") } });
      await p.kd.cloud.request(options);
      assert.equal(p.calls.length, 1, label);
      const { name, arg, options: sent } = p.calls[0];
      assert.equal(name, "kr_cloud_request", label);
      assert.equal(tagOf(arg), "[object Uint8Array]", label);
      assert.deepEqual(bytes(arg), body, label);
      assert.deepEqual(Object.keys(sent.headers), ["x-kr-method", "x-kr-path", "x-kr-content-type"], label);
      assert.deepEqual(plain(sent.headers),
        { "x-kr-method": method, "x-kr-path": path, "x-kr-content-type": type }, label);
    }
  });

  test("hands on the status, the parsed headers and the body array the page owns alone", async () => {
    const answer = cloudReply(404, '{"content-type":"application/json","x-n":"ü"}', '{"error":"missing"}');
    const p = page({ replies: { kr_cloud_request: answer } });
    const reply = await p.kd.cloud.request({ path: "/v1/nothing" });
    assert.deepEqual(Object.keys(reply), ["status", "headers", "body", "json"]);
    assert.equal(reply.status, 404);
    assert.deepEqual(plain(reply.headers), { "content-type": "application/json", "x-n": "ü" });
    assert.equal(tagOf(reply.body), "[object Uint8Array]");
    assert.equal(new TextDecoder().decode(reply.body), '{"error":"missing"}');
    assert.equal(reply.body, answer.body, "an array that holds nothing but the body is not copied");
    assert.deepEqual(plain(reply.json()), { error: "missing" });
    assert.notEqual(reply.json(), reply.json(), "each call parses afresh");
  });

  test("a body in any other form becomes an array of its own", async () => {
    const status = 201;
    const shared = new Uint8Array([7, 1, 2, 3, 9]);
    const cases = [
      ["a view at an offset into a larger buffer", cloudReply(status, '{"a":"b"}', [1, 2, 3], { pad: 3 }).body, [1, 2, 3]],
      ["a view of part of a buffer", shared.subarray(1, 4), [1, 2, 3]],
      ["an ArrayBuffer", Uint8Array.from([4]).buffer, [4]],
      ["a list of numbers", [5, 6], [5, 6]],
      ["an empty body", new Uint8Array(0), []],
    ];
    for (const [label, body, expected] of cases) {
      const p = page({ replies: { kr_cloud_request: { status, headers: '{"a":"b"}', body } } });
      const reply = await p.kd.cloud.request({});
      assert.equal(reply.status, status, label);
      assert.deepEqual(plain(reply.headers), { a: "b" }, label);
      assert.equal(tagOf(reply.body), "[object Uint8Array]", label);
      assert.deepEqual(bytes(reply.body), expected, label);
      assert.equal(reply.body.byteOffset, 0, label);
      assert.equal(reply.body.buffer.byteLength, expected.length, label);
    }
    shared.fill(0);
    const p = page({ replies: { kr_cloud_request: { status, headers: "{}", body: shared.subarray(1, 4) } } });
    const reply = await p.kd.cloud.request({});
    shared[2] = 99;
    assert.deepEqual(bytes(reply.body), [0, 0, 0], "a copy: later changes to the shared buffer do not reach it");
  });

  test("parses the body only when json is called", async () => {
    const p = page({ replies: { kr_cloud_request: cloudReply(502, "{}", "<html>bad gateway</html>") } });
    const reply = await p.kd.cloud.request({ path: "/v1/x" });
    assert.equal(reply.status, 502);
    assert.throws(() => reply.json(), { name: "SyntaxError" });
  });

  test("a broken answer rejects with the language's own error and no code", async () => {
    const cases = [
      ["no answer", undefined, "TypeError"],
      ["null", null, "TypeError"],
      ["header text that is not JSON", cloudReply(200, "{nope", "body"), "SyntaxError"],
      ["no header text", { status: 200, body: new Uint8Array(1) }, "SyntaxError"],
    ];
    for (const [label, answer, errorName] of cases) {
      const p = page({ replies: { kr_cloud_request: answer } });
      const error = await rejectionOf(p.kd.cloud.request({}));
      assert.equal(error.name, errorName, label);
      assert.equal(error.code, undefined, label);
    }
  });

  test("a refusal of the command rejects through fail", async () => {
    const p = page({ replies: { kr_cloud_request: rejects("signed_out: sign in first") } });
    const error = await rejectionOf(p.kd.cloud.request({ path: "/v1/me" }));
    assert.equal(error.code, "signed_out");
    assert.equal(error.message, "signed_out: sign in first");
  });
});

describe("launch files", () => {
  test("lists that arrive before the listener reach it one call each, oldest first", () => {
    const p = page();
    const first = ["/a/1.dxf"];
    p.win.__krDesktopOpen(first);
    for (const dropped of [[], "not a list", null, undefined, { length: 1, 0: "/z" }]) p.win.__krDesktopOpen(dropped);
    p.win.__krDesktopOpen(["/b/2.dxf", "/b/3.dxf"]);
    first.push("/changed/later");
    const got = [];
    p.kd.onOpenFiles((list) => got.push(list));
    assert.deepEqual(plain(got), [["/a/1.dxf"], ["/b/2.dxf", "/b/3.dxf"]]);
    assert.notEqual(got[0], first, "the listener gets a copy");
  });

  test("with a listener set, lists go to it at once; without one they queue again", () => {
    const p = page();
    const got = [];
    p.kd.onOpenFiles((list) => got.push(["first", list]));
    const list = ["/now"];
    p.win.__krDesktopOpen(list);
    assert.deepEqual(plain(got), [["first", ["/now"]]]);
    assert.notEqual(got[0][1], list);
    for (const notAListener of [null, "fn", {}]) {
      p.kd.onOpenFiles(notAListener);
      p.win.__krDesktopOpen([String(notAListener)]);
    }
    assert.equal(got.length, 1);
    p.kd.onOpenFiles((l) => got.push(["second", l]));
    assert.deepEqual(plain(got.slice(1)), [["second", ["null"]], ["second", ["fn"]], ["second", ["[object Object]"]]]);
  });

  test("a listener that throws during the hand-over loses only the list it was given", () => {
    const p = page();
    for (const path of ["/1", "/2", "/3"]) p.win.__krDesktopOpen([path]);
    assert.throws(() => p.kd.onOpenFiles(() => { throw new Error("boom"); }), { message: "boom" });
    const got = [];
    p.kd.onOpenFiles((list) => got.push(list));
    assert.deepEqual(plain(got), [["/2"], ["/3"]]);
  });
});

describe("account and window notices", () => {
  test("reach the listener set last, and nothing once it is cleared", () => {
    const cases = [
      ["__krDesktopAccount", (kd) => kd.account.onChange, { state: "signed_in", email: "a@b.c" }],
      ["__krDesktopWindows", (kd) => kd.windows.onChange, { type: "opened", id: "app-drafta-1" }],
    ];
    for (const [global, setterOf, notice] of cases) {
      const p = page({ flags: { account: true, suite: true } });
      const set = setterOf(p.kd);
      p.win[global](notice);  // no listener yet: nothing happens
      const got = [];
      set(() => got.push("old"));
      set((value) => got.push(value));
      p.win[global](notice);
      set("not a function");
      p.win[global](notice);
      assert.deepEqual(got, [notice], global);
    }
  });

  test("still arrive in builds whose flags remove the groups", () => {
    const p = page({ flags: { account: false, suite: false } });
    assert.doesNotThrow(() => p.win.__krDesktopAccount({ state: "off" }));
    assert.doesNotThrow(() => p.win.__krDesktopWindows({ type: "closed", id: "x" }));
  });
});

describe("control requests", () => {
  const replies = { kr_control_reply: null };
  const session = { id: "sess-1" };

  test("without a listener the relay is told that nobody listens", () => {
    const p = page({ flags: { account: true, suite: true }, replies });
    p.win.__krDesktopControl(7, '{"jsonrpc":"2.0","id":1,"method":"ping"}', session);
    assert.deepEqual(plain(p.calls), [{ name: "kr_control_reply", arg: { id: 7, answer: null, missing: true } }]);
  });

  test("the reply function sends once, with null for no value", async () => {
    // (label, what the listener does with reply, the answers sent)
    const cases = [
      ["replies twice", (reply) => { reply({ result: 1 }); reply({ result: 2 }); }, [{ result: 1 }]],
      ["replies without a value", (reply) => reply(), [null]],
      ["replies undefined", (reply) => reply(undefined), [null]],
      ["replies false", (reply) => reply(false), [false]],
      ["replies zero", (reply) => reply(0), [0]],
      ["replies later", (reply) => { setTimeout(() => reply("late"), 5); }, ["late"]],
      ["throws after replying", (reply) => { reply("ok"); throw new Error("after"); }, ["ok"]],
      ["returns a promise that rejects", () => {
        const later = Promise.reject(new Error("async"));
        later.catch(() => {});  // handled here, so that only the bridge's own handling is under test
        return later;
      }, []],
    ];
    for (const [label, act, answers] of cases) {
      const p = page({ flags: { account: true, suite: true }, replies });
      p.kd.control.onRequest((message, s, reply) => act(reply));
      p.win.__krDesktopControl(11, '{"id":4}', session);
      await new Promise((resolve) => setTimeout(resolve, 20));
      assert.deepEqual(plain(p.calls), answers.map((answer) => ({ name: "kr_control_reply", arg: { id: 11, answer } })),
        label);
    }
  });

  test("with an answer function from the shell, replies go to it as JSON text and never as calls", async () => {
    // (label, what the listener does with reply, the texts the answer function gets)
    const cycle = {};
    cycle.self = cycle;
    const internal = '{"id":12,"answer":{"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Internal error"}}}';
    const cases = [
      ["no listener", null, ['{"id":12,"answer":null,"missing":true}']],
      ["replies twice", (reply) => { reply({ result: 1 }); reply({ result: 2 }); }, ['{"id":12,"answer":{"result":1}}']],
      ["replies undefined", (reply) => reply(undefined), ['{"id":12,"answer":null}']],
      ["replies later", (reply) => { setTimeout(() => reply("late"), 5); }, ['{"id":12,"answer":"late"}']],
      ["throws", () => { throw new Error("broke"); }, [internal]],
      ["replies what JSON cannot write", (reply) => reply(cycle), [internal]],
      ["replies a BigInt, then again", (reply) => { reply(1n); reply(2); }, [internal]],
    ];
    for (const [label, act, texts] of cases) {
      const p = page({ flags: { account: true, suite: true }, replies });
      if (act !== null) p.kd.control.onRequest((message, s, reply) => act(reply));
      const got = [];
      p.win.__krDesktopControl(12, '{"id":4}', session, (text) => got.push(text));
      await new Promise((resolve) => setTimeout(resolve, 20));
      assert.deepEqual(got, texts, label);
      assert.equal(p.calls.length, 0, label);
    }
  });

  test("the listener gets the message, the session and the reply function", () => {
    const p = page({ flags: { account: true, suite: true }, replies });
    const seen = [];
    p.kd.control.onRequest((...args) => seen.push(args));
    const message = { jsonrpc: "2.0", id: "m", method: "open" };
    p.win.__krDesktopControl(1, JSON.stringify(message), session);
    assert.equal(seen.length, 1);
    assert.deepEqual(plain(seen[0][0]), message);
    assert.equal(seen[0][1], session);
    assert.equal(typeof seen[0][2], "function");
    assert.equal(p.calls.length, 0, "nothing is sent until the listener replies");
  });

  test("the message is parsed as JSON means it: a \"__proto__\" key is a key, not the prototype", () => {
    const p = page({ flags: { account: true, suite: true }, replies });
    const seen = [];
    p.kd.control.onRequest((message) => seen.push(message));
    p.win.__krDesktopControl(4, '{"__proto__":{"method":"tools/call"},"id":1,"jsonrpc":"2.0","result":{}}', session);
    assert.equal(seen.length, 1);
    assert.equal(seen[0].method, undefined, "no method comes from a prototype");
    assert.equal(Object.getPrototypeOf(seen[0]), p.eval("Object.prototype"));
    assert.deepEqual(Object.keys(seen[0]), ["__proto__", "id", "jsonrpc", "result"]);
  });

  test("a listener that throws answers with an internal error carrying the message's id", () => {
    const cases = [
      ["a message with an id", { jsonrpc: "2.0", id: 5, method: "x" }, 5],
      ["an id of zero", { id: 0 }, 0],
      ["an id that is null", { id: null }, null],
      ["a message without an id", { jsonrpc: "2.0", method: "notify" }, null],
      ["a null message", null, null],
      ["a text message", "text", null],
    ];
    for (const [label, message, id] of cases) {
      const p = page({ flags: { account: true, suite: true }, replies });
      p.kd.control.onRequest(() => { throw new Error("listener broke"); });
      p.win.__krDesktopControl(9, JSON.stringify(message), session);
      assert.deepEqual(plain(p.calls), [{
        name: "kr_control_reply",
        arg: { id: 9, answer: { jsonrpc: "2.0", id, error: { code: -32603, message: "Internal error" } } },
      }], label);
    }
  });

  test("work in builds without the control group, and a refused reply goes unnoticed", async () => {
    const seen = await unhandledDuring(async () => {
      const p = page({ flags: { account: true, suite: false } });
      p.win.__krDesktopControl(2, '{"id":1}', session);
      assert.deepEqual(plain(p.calls), [{ name: "kr_control_reply", arg: { id: 2, answer: null, missing: true } }]);
    });
    assert.deepEqual(seen, []);
  });
});

describe("fullscreen", () => {
  test("each fullscreenchange tells the shell whether the document is fullscreen", () => {
    const p = page({ replies: { kr_set_fullscreen: null } });
    p.win.document.fullscreenElement = { tagName: "VIDEO" };
    p.fire("fullscreenchange");
    p.win.document.fullscreenElement = null;
    p.fire("fullscreenchange");
    assert.deepEqual(plain(p.calls), [
      { name: "kr_set_fullscreen", arg: { on: true } },
      { name: "kr_set_fullscreen", arg: { on: false } },
    ]);
  });

  test("a refusal of kr_set_fullscreen goes unnoticed", async () => {
    const seen = await unhandledDuring(async () => {
      const p = page();
      p.fire("fullscreenchange");
      assert.equal(p.calls[0].name, "kr_set_fullscreen");
    });
    assert.deepEqual(seen, []);
  });
});
