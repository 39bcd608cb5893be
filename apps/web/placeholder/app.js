// The placeholder workbench: shows what the gateway reports, nothing more.
"use strict";
(async function () {
  const status = document.getElementById("status");
  try {
    const answer = await fetch("/api/config", { credentials: "same-origin" });
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    const config = await answer.json();
    status.textContent = `The gateway speaks protocol version ${config.version}.`;
  } catch (error) {
    status.textContent = `The gateway did not answer: ${error.message}`;
  }
})();
