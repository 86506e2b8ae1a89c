// Steps a transparent window through what its pages do: an opaque first frame, a surface that
// turns clear around a box, then the box gone. The test calls step() once it has seen each.
window.step = () => {
  const box = document.getElementById("box");
  if (box) {
    box.remove();
    return;
  }
  document.body.classList.remove("opaque");
  const added = document.createElement("div");
  added.id = "box";
  document.body.appendChild(added);
};
