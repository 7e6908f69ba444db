// Opens the system file dialog for one file. The input stays referenced until
// it reports: a detached input that nothing holds can be collected while the
// dialog is open, and the file the seller then chooses is dropped without a word.
let held = null;

export function pickFile(accept, onFile) {
  const input = document.createElement('input');
  input.type = 'file';
  input.accept = accept;
  held = input;
  const release = () => { if (held === input) held = null; };
  input.addEventListener('change', () => {
    release();
    const file = input.files?.[0];
    if (file) onFile(file);
  });
  input.addEventListener('cancel', release);
  input.click();
}
