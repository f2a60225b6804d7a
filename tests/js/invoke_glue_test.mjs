// Unit tests of src/webext/invoke_glue.js, the page side of the invoke function: the glue runs in
// a vm context as the extension runs it (evaluated before any page script, called with the
// native `send`), with a recording `send` in place of the native one. They look at what the
// shell would receive for each value a page can pass, and at how the page's own hostile values
// end up: as a rejection with the page's exception, never as a call.
//
//   node --test tests/js/

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";

const GLUE = fs.readFileSync(new URL("../../src/webext/invoke_glue.js", import.meta.url), "utf8");

// A document with the glue set up in it. Each call of `send` is recorded; `answer` (if given)
// settles the call as the native side would, with (resolve, reject).
function documentWith({ answer } = {}) {
  const context = vm.createContext({});
  const sent = [];
  const send = (resolve, reject, command, headers, headersLength, bytes, json) => {
    sent.push({ command, headers, headersLength, bytes, json });
    if (answer) answer(resolve, reject);
  };
  const made = vm.runInContext(GLUE, context, { filename: "invoke_glue.js" })(send);
  context.__ipcInvoke = made.invoke;
  return {
    sent,
    ...made,
    // Runs page code in the document; `invoke` there is the glue's invoke function.
    run: (code) => vm.runInContext(code, context),
  };
}

// The rejection of a promise of the document, or a failure when it fulfils.
async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail("the call did not reject");
}

// The (name, value) pairs of a frame of headers as `send` gets it, as byte arrays.
function frames(buffer, length) {
  const out = [];
  let at = 0;
  const bytes = Uint8Array.from(buffer.subarray(0, length));
  while (at < length) {
    const n = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24);
    out.push([...bytes.subarray(at + 4, at + 4 + n)]);
    at += 4 + n;
  }
  assert.equal(at, length, "the frame ends where its last text ends");
  const pairs = [];
  for (let i = 0; i < out.length; i += 2) pairs.push([out[i], out[i + 1]]);
  return pairs;
}
const utf8 = (text) => [...Buffer.from(text, "utf8")];

describe("what the shell receives", () => {
  test("arguments become bytes or one JSON text", async () => {
    const cases = [
      { code: `__ipcInvoke("stat", { path: "/a", n: 1 })`, json: `{"path":"/a","n":1}` },
      { code: `__ipcInvoke("info")`, json: "{}" },
      { code: `__ipcInvoke("info", undefined)`, json: "{}" },
      { code: `__ipcInvoke("info", null)`, json: "null" },
      { code: `__ipcInvoke("info", () => 1)`, json: "null" },
      { code: `__ipcInvoke("info", Symbol("s"))`, json: "null" },
      { code: `__ipcInvoke("info", "text")`, json: `"text"` },
      { code: `__ipcInvoke("info", { toJSON: () => ({ swapped: true }) })`, json: `{"swapped":true}` },
      // A proxy of an array is no array of bytes: its own slots are the proxy's.
      { code: `__ipcInvoke("writeFile", new Proxy(new Uint8Array([1, 2]), {}))`, json: `{"0":1,"1":2}` },
      // A DataView is no typed array: the shell takes bytes only as typed arrays and buffers.
      { code: `__ipcInvoke("writeFile", new DataView(new ArrayBuffer(4)))`, json: "{}" },
      // An object that only claims to be bytes is JSON.
      {
        code: `__ipcInvoke("writeFile", Object.create(Uint8Array.prototype, { [Symbol.toStringTag]: { value: "Uint8Array" } }))`,
        json: "{}",
      },
    ];
    for (const { code, json } of cases) {
      const doc = documentWith({ answer: (resolve) => resolve(1) });
      await doc.run(code);
      assert.equal(doc.sent.length, 1, code);
      assert.equal(doc.sent[0].json, json, code);
      assert.equal(doc.sent[0].bytes, null, code);
    }
  });

  test("typed arrays and array buffers of any kind and any frame go as bytes, untouched", async () => {
    const other = vm.createContext({});
    const foreign = vm.runInContext("new Uint16Array([1, 2, 3])", other);
    const doc = documentWith({ answer: (resolve) => resolve(1) });
    const values = [
      doc.run("new Uint8Array([1, 2, 3])"),
      doc.run("new Float64Array(2)"),
      doc.run("new ArrayBuffer(7)"),
      doc.run("new Uint8Array(new ArrayBuffer(10), 2, 3)"),
      foreign,
    ];
    for (const v of values) await doc.invoke("writeFile", v);
    assert.equal(doc.sent.length, values.length);
    doc.sent.forEach((s, i) => {
      assert.equal(s.bytes, values[i], `value ${i} is passed as it is`);
      assert.equal(s.json, null);
    });
  });

  test("the command name is the page's text, whole", async () => {
    const doc = documentWith({ answer: (resolve) => resolve(1) });
    await doc.run(`__ipcInvoke("readFile")`);
    await doc.run(`__ipcInvoke(42)`);
    await doc.run(`__ipcInvoke({ toString: () => "stat" })`);
    await doc.run(`__ipcInvoke("\u{1F600}")`);
    await doc.run(`__ipcInvoke()`);
    assert.deepEqual(
      doc.sent.map((s) => s.command),
      ["readFile", "42", "stat", "\u{1F600}", ""],
    );
  });

  test("a name the shell could not receive as written names no command, and sends nothing", async () => {
    for (const name of ["read\0File", "a\ud800", "\udc00b", "x\ud800\ud800y"]) {
      const doc = documentWith();
      const e = await rejection(doc.invoke(name, {}));
      assert.equal(e, `Command ${name} not found`);
      assert.equal(doc.sent.length, 0);
    }
  });

  test("the glue keeps the engine's own intrinsics, whatever the page replaces later", async () => {
    const doc = documentWith({ answer: (resolve) => resolve(1) });
    doc.run(`
      JSON.stringify = () => '"planted"';
      Object.keys = () => ["planted"];
      Reflect.apply = () => { throw "planted"; };
      String.prototype.charCodeAt = () => 0;
      Uint8Array.prototype.set = () => { throw "planted"; };
      ArrayBuffer.isView = () => false;
    `);
    await doc.run(`__ipcInvoke("stat", { a: 1 }, { headers: { ${"h".repeat(300)}: "v" } })`);
    await doc.run(`__ipcInvoke("writeFile", new Uint8Array(1))`);
    assert.equal(doc.sent[0].json, `{"a":1}`);
    assert.deepEqual(frames(doc.sent[0].headers, doc.sent[0].headersLength), [[utf8("h".repeat(300)), utf8("v")]]);
    assert.notEqual(doc.sent[1].bytes, null);
  });
});

describe("the page's own values that throw", () => {
  // Each rejects the call with exactly what the page threw, and nothing reaches the shell.
  const cases = [
    ["a getter of the argument", `{ get path() { throw thrown; } }`, null],
    ["toJSON", `{ toJSON() { throw thrown; } }`, null],
    ["a nested toJSON", `{ a: [1, { toJSON() { throw thrown; } }] }`, null],
    ["a proxy's ownKeys", `new Proxy({}, { ownKeys() { throw thrown; } })`, null],
    ["a proxy's get", `new Proxy({ a: 1 }, { get() { throw thrown; } })`, null],
    ["the name's toString", `{}`, `{ toString() { throw thrown; } }`],
    ["a getter of the options' headers", `{}`, null, `{ get headers() { throw thrown; } }`],
    ["a header value's toString", `{}`, null, `{ headers: { a: { toString() { throw thrown; } } } }`],
    ["a header getter", `{}`, null, `{ headers: { get a() { throw thrown; } } }`],
    ["a headers proxy", `{}`, null, `{ headers: new Proxy({}, { ownKeys() { throw thrown; } }) }`],
  ];
  for (const [what, arg, name, options] of cases) {
    test(what, async () => {
      const doc = documentWith();
      doc.run("globalThis.thrown = new Error('from the page')");
      const call = `__ipcInvoke(${name ?? `"stat"`}, ${arg}${options ? `, ${options}` : ""})`;
      const e = await rejection(doc.run(call));
      assert.equal(e, doc.run("thrown"), "the page's own exception");
      assert.equal(doc.sent.length, 0);
    });
  }

  test("values JSON cannot hold reject with the engine's error", async () => {
    const cases = [
      ["a BigInt", `({ n: 1n })`, "TypeError"],
      ["a cycle", `(() => { const o = {}; o.self = o; return o; })()`, "TypeError"],
      ["nesting deeper than the stack", `(() => { let o = {}; for (let i = 0; i < 1e6; i++) o = [o]; return o; })()`, "RangeError"],
    ];
    for (const [what, arg, name] of cases) {
      const doc = documentWith();
      const e = await rejection(doc.run(`__ipcInvoke("stat", ${arg})`));
      assert.equal(e.name, name, what);
      assert.equal(doc.sent.length, 0, what);
    }
  });

  test("options or headers that are no object carry no headers", async () => {
    const doc = documentWith({ answer: (resolve) => resolve(1) });
    await doc.run(`__ipcInvoke("stat", {}, "headers")`);
    await doc.run(`__ipcInvoke("stat", {}, { headers: "a: b" })`);
    assert.deepEqual(
      doc.sent.map((s) => [s.headers, s.headersLength]),
      [
        [null, 0],
        [null, 0],
      ],
    );
  });
});

describe("headers", () => {
  test("each name and value framed as a length and its WTF-8 bytes", async () => {
    const doc = documentWith({ answer: (resolve) => resolve(1) });
    await doc.run(`__ipcInvoke("cloudRequest", {}, { headers: {
      "x-plain": "value",
      "x-empty": "",
      "x-number": 12,
      "x-nul": "a\\0b",
      "x-accents": "é€",
      "x-astral": "\u{1F600}",
      "x-lone": "a\\udc00",
      "x-lone-high-last": "\\ud800",
      [Symbol("skipped")]: "never",
    } })`);
    const [{ headers, headersLength }] = doc.sent;
    assert.deepEqual(frames(headers, headersLength), [
      [utf8("x-plain"), utf8("value")],
      [utf8("x-empty"), []],
      [utf8("x-number"), utf8("12")],
      [utf8("x-nul"), [0x61, 0, 0x62]],
      [utf8("x-accents"), [0xc3, 0xa9, 0xe2, 0x82, 0xac]],
      [utf8("x-astral"), [0xf0, 0x9f, 0x98, 0x80]],
      // An unpaired surrogate is the three bytes that no UTF-8 reader accepts, so the shell
      // refuses the header instead of seeing another text.
      [utf8("x-lone"), [0x61, 0xed, 0xb0, 0x80]],
      [utf8("x-lone-high-last"), [0xed, 0xa0, 0x80]],
    ]);
  });

  test("many and long headers grow the frame without losing a byte", async () => {
    const doc = documentWith({ answer: (resolve) => resolve(1) });
    const headers = {};
    for (let i = 0; i < 200; i++) headers[`x-${i}`] = "\u{10348}".repeat(i);
    await doc.invoke("cloudRequest", {}, { headers });
    const [{ headers: buffer, headersLength }] = doc.sent;
    assert.ok(buffer.length >= headersLength);
    assert.deepEqual(
      frames(buffer, headersLength),
      Object.entries(headers).map(([k, v]) => [utf8(k), utf8(v)]),
    );
  });

  test("no headers object sends none", async () => {
    const doc = documentWith({ answer: (resolve) => resolve(1) });
    await doc.invoke("stat", {});
    await doc.invoke("stat", {}, {});
    await doc.invoke("stat", {}, { headers: null });
    assert.deepEqual(
      doc.sent.map((s) => s.headers),
      [null, null, null],
    );
  });
});

describe("answers", () => {
  test("settleJson resolves with the value of the text, or rejects with the parse error", async () => {
    const doc = documentWith();
    const settle = (text) =>
      new Promise((resolve, reject) => {
        doc.settleJson(resolve, reject, text);
      });
    assert.equal(JSON.stringify(await settle(`{"a":[1,"x",null]}`)), `{"a":[1,"x",null]}`);
    assert.equal(await settle("null"), null);
    // A text's "__proto__" is a key like any other, as JSON means it.
    const odd = await settle(`{"__proto__":{"polluted":1}}`);
    assert.equal(Object.getPrototypeOf(odd), doc.run("Object.prototype"));
    assert.deepEqual(Object.keys(odd), ["__proto__"]);
    const e = await rejection(settle("{broken"));
    assert.equal(e.name, "SyntaxError");
  });

  test("allocate makes a fresh array of the size, or rejects the call with the engine's error", async () => {
    const doc = documentWith();
    const rejected = [];
    const array = doc.allocate((e) => rejected.push(e), 16);
    assert.equal(array.length, 16);
    assert.ok(doc.run("(a) => a instanceof Uint8Array")(array), "the document's own Uint8Array");
    assert.notEqual(doc.allocate(() => {}, 16).buffer, array.buffer);
    assert.equal(doc.allocate((e) => rejected.push(e), 2 ** 53), undefined);
    assert.equal(doc.allocate((e) => rejected.push(e), -1), undefined);
    assert.deepEqual(
      rejected.map((e) => e.name),
      ["RangeError", "RangeError"],
    );
  });

  test("the call's promise settles with what the native side hands it", async () => {
    const ok = documentWith({ answer: (resolve) => resolve("done") });
    assert.equal(await ok.invoke("stat", {}), "done");
    const refused = documentWith({ answer: (_, reject) => reject("Command stat not found") });
    assert.equal(await rejection(refused.invoke("stat", {})), "Command stat not found");
  });
});
