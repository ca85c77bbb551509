// Saves that reach the server in the order they were made. The server handles overlapping
// requests on several threads, so a later save could be overtaken by an earlier one; here at
// most one save is out at a time. States made while it is out replace one waiting state, which
// goes as soon as the save out settles (answered or failed):
//   save(A); save(B); save(C); A settles => A is sent, then C; B is never sent
// A save without an answer after `patience` ms stops holding the next one back; it isn't
// cancelled, and its failure is still reported. Failures go to the console only.
export function oneSaveAtATime(send, patience = 10000) {
  let out = false;
  let waiting = null; // { state } while a state waits

  const start = (state) => {
    out = true;
    let settled = false;
    const settle = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      out = false;
      if (waiting) {
        const next = waiting.state;
        waiting = null;
        start(next);
      }
    };
    const timer = setTimeout(settle, patience);
    new Promise((resolve) => resolve(send(state)))
      .catch((failure) => console.error(failure))
      .finally(settle);
  };

  return (state) => {
    if (out) waiting = { state };
    else start(state);
  };
}
