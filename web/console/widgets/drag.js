'use strict';
// Follows the mouse until the button is released; `done` runs once at the end. Windows, grid
// columns and the splitters drag with it.

function drag(ev, move, done) {
  ev.preventDefault();
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    document.body.classList.remove('dragging');
    if (done) done();
  };
  document.body.classList.add('dragging');
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
}
