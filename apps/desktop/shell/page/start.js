// The start page: the product name and the version the core answers.
import { invoke } from "./tavrel-shell.js";

const version = document.getElementById("app-version");
invoke("app_info")
  .then((info) => {
    version.textContent = info && typeof info.version === "string" ? info.version : "";
  })
  .catch((err) => {
    version.textContent = typeof err === "string" ? err : (err && err.code) || "unavailable";
  });
