// Stand-in until the interface bundle is built: says that the server runs.
document.getElementById("app").textContent = "Veltrano läuft. Die Oberfläche wird noch gebaut.";
