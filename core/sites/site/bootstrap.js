(() => {
  const m = document.getElementById("m");
  if (!("serviceWorker" in navigator)) {
    m.innerHTML = %NO_WORKER%;
    return;
  }
  navigator.serviceWorker
    .register("/__klipso_sw.js", { scope: "/" })
    .then(() => navigator.serviceWorker.ready)
    .then(() => location.reload())
    .catch(() => {
      m.innerHTML = %FAILED%;
    });
})();
