// The stored colour scheme, applied before the page paints.
"use strict";
(function () {
  try {
    const scheme = window.localStorage.getItem("calloverdine.colorScheme");
    if (scheme === "light" || scheme === "dark") {
      document.documentElement.style.colorScheme = scheme;
    }
  } catch (_) {
    // Storage may be unavailable; the browser's own scheme applies.
  }
})();
