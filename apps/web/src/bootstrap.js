// Loads the page's script once the page is parsed.
"use strict";
const script = document.createElement("script");
script.src = "/app.js";
document.head.append(script);
