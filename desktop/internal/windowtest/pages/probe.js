// The page side of the window tests: each step is one fetch whose status and body text go to the
// test through the bound probe; run reports "done" when the steps have ended, also after an error.
"use strict";
window.windowtest = (() => {
  const probe = window.go.test.Probe;
  // Answers the fetch's response and its body text, for pages that read on in the answer. A body of
  // bytes goes as it is, with its type; any other body as JSON.
  async function step(name, method, path, body, type) {
    const init = { method: method, headers: {} };
    if (body !== undefined) {
      const raw = typeof body === "string" || body instanceof Uint8Array;
      init.body = raw ? body : JSON.stringify(body);
      init.headers["Content-Type"] = type || "application/json";
    }
    const res = await fetch(path, init);
    const text = await res.text();
    await probe.Report({ step: name, status: res.status, body: text });
    return { response: res, text: text };
  }
  // Reports a value the page read, as a step of its own.
  async function report(name, text) {
    await probe.Report({ step: name, status: 0, body: text === null ? "null" : String(text) });
  }
  async function run(steps) {
    try {
      await steps();
    } catch (e) {
      await probe.Report({ step: "error", status: 0, body: String(e) });
    }
    await probe.Report({ step: "done" });
  }
  return { step: step, report: report, run: run };
})();
