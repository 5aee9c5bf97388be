// What of the relay dialog lies outside it across: run in the page (Chromium or the desktop web
// view). Every shown button must sit between the dialog's left and right edges, and the dialog's
// body must not be wider than its box (a horizontal scroll hides controls too).

/** Runs in the page; answers {dialogWidth, bodyOverflow, outside: [button texts]}. */
export function measureUtilityDialog() {
  const dialog = document.getElementById('utility-dialog');
  const body = dialog.querySelector('.utility-body');
  const box = dialog.getBoundingClientRect();
  const outside = [...dialog.querySelectorAll('button')]
    .filter((button) => button.getClientRects().length > 0)
    .filter((button) => {
      const rect = button.getBoundingClientRect();
      return rect.left < box.left - 0.5 || rect.right > box.right + 0.5;
    })
    .map((button) => button.textContent.trim() || button.getAttribute('aria-label'));
  return {
    dialogWidth: Math.round(box.width),
    bodyOverflow: body.scrollWidth - body.clientWidth,
    outside,
  };
}

/** The same as a WebDriver script body. */
export const measureUtilityDialogScript = `return (${measureUtilityDialog.toString()})();`;
