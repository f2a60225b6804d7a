// The page side of the invoke function: an expression of one function that the web-process
// extension (invoke_extension.cpp) evaluates in each of the app's documents before any page
// script runs, so that the intrinsics it keeps are the engine's own. Called with the native
// `send`, it returns the invoke function and the two helpers of the answers:
//
//   const { invoke, settleJson, allocate } = (glue)(send);
//
// Everything the page's values can do (getters, proxies, toJSON and toString that throw, values
// too large or too deep for JSON) happens inside the promise's executor, so it rejects the call
// with the page's own exception; `send` only ever sees a checked command name, the headers as
// bytes, and either bytes or a JSON text:
//
//   send(resolve, reject, command, headerBytes | null, headerLength, bytes | null, json | null)
(send) => {
  "use strict";
  const P = Promise;
  const apply = Reflect.apply;
  const keys = Object.keys;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const U8 = Uint8Array;
  const set = U8.prototype.set;
  const isView = ArrayBuffer.isView;
  const charCodeAt = String.prototype.charCodeAt;
  const getter = (o, k) => Object.getOwnPropertyDescriptor(o, k).get;
  const typedArrayTag = getter(Object.getPrototypeOf(U8.prototype), Symbol.toStringTag);
  const bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  const isObject = (v) => v !== null && (typeof v === "object" || typeof v === "function");
  // Typed arrays of any kind and array buffers, of any frame; the getters look at the value's
  // internal slots, which no proxy or prototype can fake.
  const isBytes = (v) => {
    if (isView(v)) return apply(typedArrayTag, v, []) !== undefined;
    if (!isObject(v)) return false;
    try {
      apply(bufferLength, v, []);
      return true;
    } catch (e) {
      return false;
    }
  };
  // A name the shell could not receive as it was written (a NUL, an unpaired surrogate) names
  // no command.
  const isWholeName = (s) => {
    for (let i = 0; i < s.length; i++) {
      const c = apply(charCodeAt, s, [i]);
      if (c === 0 || (c >= 0xdc00 && c <= 0xdfff)) return false;
      if (c >= 0xd800 && c <= 0xdbff) {
        const d = i + 1 < s.length ? apply(charCodeAt, s, [i + 1]) : 0;
        if (d < 0xdc00 || d > 0xdfff) return false;
        i++;
      }
    }
    return true;
  };
  // Each header name and value as a 32-bit little-endian length and its WTF-8 bytes: the UTF-8
  // of every well-formed text, NULs kept, and an unpaired surrogate as the three bytes that no
  // UTF-8 reader accepts, so that the command refuses such a header as it refuses any invalid
  // one instead of seeing a shorter or a different text.
  const encodeHeaders = (headers) => {
    const names = keys(headers);
    let out = new U8(256);
    let at = 0;
    const put = (text) => {
      const need = at + 4 + 3 * text.length;
      if (need > out.length) {
        const bigger = new U8(need * 2);
        apply(set, bigger, [out]);
        out = bigger;
      }
      const start = at;
      at += 4;
      for (let i = 0; i < text.length; i++) {
        let c = apply(charCodeAt, text, [i]);
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
          const d = apply(charCodeAt, text, [i + 1]);
          if (d >= 0xdc00 && d <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
            i++;
          }
        }
        if (c < 0x80) {
          out[at++] = c;
        } else if (c < 0x800) {
          out[at++] = 0xc0 | (c >> 6);
          out[at++] = 0x80 | (c & 0x3f);
        } else if (c < 0x10000) {
          out[at++] = 0xe0 | (c >> 12);
          out[at++] = 0x80 | ((c >> 6) & 0x3f);
          out[at++] = 0x80 | (c & 0x3f);
        } else {
          out[at++] = 0xf0 | (c >> 18);
          out[at++] = 0x80 | ((c >> 12) & 0x3f);
          out[at++] = 0x80 | ((c >> 6) & 0x3f);
          out[at++] = 0x80 | (c & 0x3f);
        }
      }
      const size = at - start - 4;
      out[start] = size & 0xff;
      out[start + 1] = (size >>> 8) & 0xff;
      out[start + 2] = (size >>> 16) & 0xff;
      out[start + 3] = (size >>> 24) & 0xff;
    };
    for (let i = 0; i < names.length; i++) {
      const name = names[i];
      const value = `${headers[name]}`;
      put(name);
      put(value);
    }
    return [out, at];
  };
  const invoke = function __ipcInvoke(name, arg, options) {
    const given = arguments.length;
    return new P((resolve, reject) => {
      const command = given === 0 ? "" : `${name}`;
      if (!isWholeName(command)) throw `Command ${command} not found`;
      let headers = null;
      let headersLength = 0;
      if (isObject(options)) {
        const h = options.headers;
        if (isObject(h)) {
          const encoded = encodeHeaders(h);
          headers = encoded[0];
          headersLength = encoded[1];
        }
      }
      let bytes = null;
      let json = null;
      if (isBytes(arg)) {
        bytes = arg;
      } else if (arg === undefined) {
        json = "{}";
      } else {
        json = stringify(arg);
        if (typeof json !== "string") json = "null";
      }
      send(resolve, reject, command, headers, headersLength, bytes, json);
    });
  };
  const settleJson = (resolve, reject, text) => {
    let value;
    try {
      value = parse(text);
    } catch (e) {
      reject(e);
      return;
    }
    resolve(value);
  };
  const allocate = (reject, size) => {
    try {
      return new U8(size);
    } catch (e) {
      reject(e);
      return undefined;
    }
  };
  return { invoke, settleJson, allocate };
}
