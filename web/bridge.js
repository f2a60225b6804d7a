/*
 * korrinDesktop page bridge, API version 1.
 *
 * Defines the frozen object window.korrinDesktop, through which the app's pages reach the shell,
 * and the four globals through which the shell calls back into the page. The shell adds this text
 * to the main frame of every window that shows the app, after the flags script and before any
 * script of the page.
 */
(() => {
  "use strict";

  // Page scripts run after this one and may replace any global or prototype method (polyfills,
  // zone libraries, plain mistakes), so everything the bridge needs later is taken now.
  const win = window;
  const $apply = Reflect.apply;
  const $freeze = Object.freeze;
  const $defineProperty = Object.defineProperty;
  const $getPrototypeOf = Object.getPrototypeOf;
  const $getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  const $isArray = Array.isArray;
  const $push = Array.prototype.push;
  const $shift = Array.prototype.shift;
  const $slice = Array.prototype.slice;
  const $map = Array.prototype.map;
  const $String = String;
  const $toUpperCase = String.prototype.toUpperCase;
  const $charCodeAt = String.prototype.charCodeAt;
  const $stringSlice = String.prototype.slice;
  const $Error = Error;
  const $TypeError = TypeError;
  const $Promise = Promise;
  const $then = Promise.prototype.then;
  const $parse = JSON.parse;
  const $stringify = JSON.stringify;
  const $encodeURIComponent = encodeURIComponent;
  const $Uint8Array = Uint8Array;
  const $DataView = DataView;
  const $isView = ArrayBuffer.isView;
  const $setBytes = Uint8Array.prototype.set;
  const $encode = TextEncoder.prototype.encode;
  const $decode = TextDecoder.prototype.decode;

  const getter = (proto, key) => $getOwnPropertyDescriptor(proto, key).get;
  const typedArrayProto = $getPrototypeOf($Uint8Array.prototype);
  const $typedArrayTag = getter(typedArrayProto, Symbol.toStringTag);
  const $typedArrayBuffer = getter(typedArrayProto, "buffer");
  const $typedArrayOffset = getter(typedArrayProto, "byteOffset");
  const $typedArrayLength = getter(typedArrayProto, "byteLength");
  const $viewBuffer = getter($DataView.prototype, "buffer");
  const $viewOffset = getter($DataView.prototype, "byteOffset");
  const $viewLength = getter($DataView.prototype, "byteLength");
  const $bufferLength = getter(ArrayBuffer.prototype, "byteLength");

  // Only the top-level document gets the bridge, and only once: a second run (the same text added
  // twice, or evaluated again) must leave the first bridge and its listeners alone.
  if (win.top !== win || win.korrinDesktop !== undefined) return;
  const invoke = win.__ipcInvoke;
  if (typeof invoke !== "function") return;

  const doc = win.document;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  // The shell calls these back from outside, so the page may neither replace nor remove them,
  // and they stay out of the window's enumerable properties.
  const defineGlobal = (name, value, enumerable) => {
    $defineProperty(win, name, { value, enumerable, writable: false, configurable: false });
  };

  const ignore = () => {};

  // The tag getter answers for typed arrays of any frame and is undefined for everything else,
  // where instanceof would miss arrays made in another frame.
  const isUint8Array = (value) => $isView(value) && $apply($typedArrayTag, value, []) === "Uint8Array";

  const isArrayBuffer = (value) => {
    if (value === null || (typeof value !== "object" && typeof value !== "function")) return false;
    try {
      $apply($bufferLength, value, []);
      return true;
    } catch (e) {
      return false;
    }
  };

  const isBytes = (value) => $isView(value) || isArrayBuffer(value);

  // Views share the caller's memory: a large file is never copied on its way to the shell.
  const bytesOf = (data) => {
    if (isUint8Array(data)) return data;
    if ($isView(data)) {
      if ($apply($typedArrayTag, data, []) !== undefined) {
        return new $Uint8Array(
          $apply($typedArrayBuffer, data, []),
          $apply($typedArrayOffset, data, []),
          $apply($typedArrayLength, data, []));
      }
      return new $Uint8Array(
        $apply($viewBuffer, data, []),
        $apply($viewOffset, data, []),
        $apply($viewLength, data, []));
    }
    if (isArrayBuffer(data)) return new $Uint8Array(data);
    throw new $TypeError("writeFile needs bytes (Uint8Array)");
  };

  const asUint8Array = (value) => (isUint8Array(value) ? value : new $Uint8Array(value));

  // Every call goes through a promise of this frame's own Promise, so that a throwing or odd
  // invoke function still gives the page a rejection rather than an exception at the call.
  // The invoke function answers with a promise of its own; chaining on it directly saves the
  // extra turns that resolving a new promise with it would take. A synchronous throw still
  // becomes a rejection.
  const request = (name, arg, options) => {
    try {
      return $apply(invoke, win, [name, arg, options]);
    } catch (e) {
      return new $Promise((_, reject) => reject(e));
    }
  };

  const isCodeChar = (c) => (c >= 0x61 && c <= 0x7a) || c === 0x5f;

  // Command errors read "code_word: message"; anything else, the framework's own refusals
  // included, gets the code "error" so that pages can always switch on `code`.
  const codeOf = (text) => {
    let end = 0;
    while (end < text.length && isCodeChar($apply($charCodeAt, text, [end]))) end += 1;
    if (end > 0 && text[end] === ":" && text[end + 1] === " ") return $apply($stringSlice, text, [0, end]);
    return "error";
  };

  // A reason's message counts when it is there and says something, whatever its type.
  const hasMessage = (message) => message !== null && message !== undefined && $String(message) !== "";

  const fail = (reason) => {
    let text;
    if (typeof reason === "string") {
      text = reason;
    } else if (reason !== null && reason !== undefined && hasMessage(reason.message)) {
      text = $String(reason.message);
    } else {
      text = $String(reason);
    }
    const error = new $Error(text);
    $defineProperty(error, "code", { value: codeOf(text), writable: true, enumerable: true, configurable: true });
    throw error;
  };

  const call = (name, arg, options) => $apply($then, request(name, arg, options), [undefined, fail]);

  const command = (name) => () => call(name, {}, undefined);

  // The replies that the bridge sends on its own have nobody waiting for them; a failure there
  // must not surface as an unhandled rejection in the page.
  const send = (name, arg) => {
    $apply($then, request(name, arg, undefined), [undefined, ignore]);
  };

  const optionsOf = (o) => (o === undefined || o === null ? {} : o);
  const textOrEmpty = (value) => (value ? $String(value) : "");

  // The answer of kr_cloud_request: {status, headers: the header JSON's text, body}. The invoke
  // function fills the body while it arrives, in an array whose buffer holds nothing else, and
  // that array goes to the page as it is; a body in any other form is copied into one, so that
  // the page always owns its body alone. Header text that is not JSON rejects with the parse
  // error.
  const ownBytes = (value) => {
    const bytes = asUint8Array(value);
    const buffer = $apply($typedArrayBuffer, bytes, []);
    const length = $apply($typedArrayLength, bytes, []);
    if ($apply($typedArrayOffset, bytes, []) === 0 && length === $apply($bufferLength, buffer, [])) return bytes;
    const copy = new $Uint8Array(length);
    $apply($setBytes, copy, [bytes]);
    return copy;
  };

  const cloudAnswer = (reply) => {
    const status = reply.status;
    const headers = $parse(reply.headers);
    const body = ownBytes(reply.body);
    return {
      status,
      headers,
      body,
      json: () => $parse($apply($decode, decoder, [body])),
    };
  };

  let listener = null;
  const waiting = [];
  let accountListener = null;
  let windowsListener = null;
  let controlListener = null;

  const listenerOf = (value) => (typeof value === "function" ? value : null);

  // The shell hands each relayed message over as its own compact JSON text of it, members in
  // ascending byte order of their keys, parsed here as data: the page sees the message the shell
  // read.
  // The answer goes back through `answerWith` when the shell gives one: it takes the reply's JSON
  // text and sends it on at once. Without it the reply is a call like any other.
  const internalError = (message) => {
    const id = message !== null && typeof message === "object" && message.id !== undefined ? message.id : null;
    return { jsonrpc: "2.0", id, error: { code: -32603, message: "Internal error" } };
  };
  const controlRequest = (relayId, text, session, answerWith) => {
    let message = null;
    const answerText = (value) => {
      if (typeof answerWith !== "function") {
        send("kr_control_reply", value);
        return;
      }
      let json;
      try {
        json = $stringify(value);
      } catch (e) {
        // An answer that JSON cannot write (a cycle, a BigInt) would leave the client waiting for
        // the relay's whole time limit; it fails at once instead, as a throwing listener does.
        json = $stringify({ id: relayId, answer: internalError(message) });
      }
      answerWith(json);
    };
    let replied = false;
    const reply = (answer) => {
      if (replied) return;
      replied = true;
      answerText({ id: relayId, answer: answer === undefined ? null : answer });
    };
    if (controlListener === null) {
      replied = true;
      answerText({ id: relayId, answer: null, missing: true });
      return;
    }
    try {
      message = $parse(text);
      controlListener(message, session, reply);
    } catch (e) {
      reply(internalError(message));
    }
  };

  const openFiles = (paths) => {
    if (!$isArray(paths) || paths.length === 0) return;
    const copy = $apply($slice, paths, []);
    if (listener !== null) listener(copy);
    else $apply($push, waiting, [copy]);
  };

  defineGlobal("__krDesktopWindows", (change) => {
    if (windowsListener !== null) windowsListener(change);
  }, false);
  defineGlobal("__krDesktopControl", controlRequest, false);
  defineGlobal("__krDesktopAccount", (status) => {
    if (accountListener !== null) accountListener(status);
  }, false);
  defineGlobal("__krDesktopOpen", openFiles, false);

  const bridge = {
    version: 1,

    openDialog(o) {
      o = optionsOf(o);
      return call("kr_open_dialog", {
        opts: { multiple: !!o.multiple, filters: o.filters || [], title: o.title || null },
      }, undefined);
    },

    saveDialog(o) {
      o = optionsOf(o);
      return call("kr_save_dialog", {
        opts: { defaultPath: o.defaultPath || null, filters: o.filters || [], title: o.title || null },
      }, undefined);
    },

    openFolderDialog(o) {
      o = optionsOf(o);
      return call("kr_open_folder_dialog", { opts: { title: o.title || null } }, undefined);
    },

    async readFile(path) {
      return asUint8Array(await call("kr_read_file", { path: $String(path) }, undefined));
    },

    async writeFile(path, data) {
      const bytes = bytesOf(data);
      const headers = { "x-kr-path": $encodeURIComponent($String(path)) };
      await call("kr_write_file", bytes, { headers });
    },

    stat(path) {
      return call("kr_stat", { path: $String(path) }, undefined);
    },

    listDir(path) {
      return call("kr_list_dir", { path: $String(path) }, undefined);
    },

    launchFiles: command("kr_launch_files"),

    onOpenFiles(fn) {
      listener = listenerOf(fn);
      // Each list is taken off the queue before the listener sees it, so a listener that throws
      // loses only that list and the rest wait for the next onOpenFiles.
      while (listener !== null && waiting.length > 0) listener($apply($shift, waiting, []));
    },

    info: command("kr_info"),

    account: {
      status: command("kr_account_status"),
      signIn: command("kr_account_sign_in"),
      cancel: command("kr_account_cancel"),
      signOut: command("kr_account_sign_out"),
      openDevicePage: command("kr_account_open_device"),
      open: command("kr_account_window"),
      closeWindow: command("kr_close_window"),
      onChange(fn) {
        accountListener = listenerOf(fn);
      },
    },

    cloud: {
      async request(o) {
        o = optionsOf(o);
        const method = $apply($toUpperCase, $String(o.method || "GET"), []);
        const body = o.body;
        let bytes;
        let type;
        if (body === undefined || body === null) {
          bytes = new $Uint8Array(0);
          type = o.contentType || "application/octet-stream";
        } else if (typeof body === "string") {
          bytes = $apply($encode, encoder, [body]);
          type = o.contentType || "text/plain; charset=utf-8";
        } else if (isBytes(body)) {
          bytes = body;
          type = o.contentType || "application/octet-stream";
        } else {
          // The site reads such a body as JSON whatever the page claims, so the type follows
          // the encoding rather than o.contentType.
          bytes = $apply($encode, encoder, [$stringify(body)]);
          type = "application/json";
        }
        const headers = {
          "x-kr-method": method,
          "x-kr-path": textOrEmpty(o.path),
          "x-kr-content-type": $String(type),
        };
        return cloudAnswer(await call("kr_cloud_request", bytesOf(bytes), { headers }));
      },
    },

    windows: {
      open(o) {
        o = optionsOf(o);
        const paths = o.paths ? $apply($map, o.paths, [(p) => $String(p)]) : [];
        return call("kr_windows_open", {
          args: { app: textOrEmpty(o.app), paths, search: textOrEmpty(o.search) },
        }, undefined);
      },
      list: command("kr_windows_list"),
      focus(id) {
        return call("kr_windows_focus", { id: $String(id) }, undefined);
      },
      focusHub: command("kr_windows_focus_hub"),
      closeSelf: command("kr_close_window"),
      onChange(fn) {
        windowsListener = listenerOf(fn);
      },
    },

    control: {
      start: command("kr_control_start"),
      stop: command("kr_control_stop"),
      server: command("kr_control_server"),
      newToken: command("kr_control_new_token"),
      dropSession(id) {
        return call("kr_control_drop_session", { id: $String(id) }, undefined);
      },
      onRequest(fn) {
        controlListener = listenerOf(fn);
      },
    },

    updates: {
      status: command("kr_updates_status"),
      check: command("kr_updates_check"),
      setAuto(on) {
        return call("kr_updates_set_auto", { on: !!on }, undefined);
      },
    },
  };

  const flags = win.__krShellFlags === undefined || win.__krShellFlags === null ? {} : win.__krShellFlags;
  if (flags.account === false) {
    delete bridge.account;
    delete bridge.cloud;
  }
  if (flags.suite !== true) {
    delete bridge.windows;
    delete bridge.control;
  }
  // Every group that is left, before any script of the page runs.
  for (const group of Object.keys(bridge)) {
    if (typeof bridge[group] === "object") $freeze(bridge[group]);
  }
  $freeze(bridge);
  defineGlobal("korrinDesktop", bridge, true);

  doc.addEventListener("fullscreenchange", () => {
    send("kr_set_fullscreen", { on: !!doc.fullscreenElement });
  });
})();
