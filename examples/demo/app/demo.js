"use strict";
// Shows what the page can see of the shell that hosts it.
document.getElementById("address").textContent = location.href;
document.getElementById("secure").textContent = String(window.isSecureContext);
document.getElementById("flags").textContent = window.__krShellFlags ? JSON.stringify(window.__krShellFlags) : "none";
fetch("style.css").then((r) => {
  document.getElementById("served").textContent =
    `${r.headers.get("content-type")}, X-Demo: ${r.headers.get("x-demo")}`;
}).catch((e) => { document.getElementById("served").textContent = String(e); });
