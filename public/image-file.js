// Reading a chosen or pasted picture in the page: its data URL, then the
// decoded image. Each caller names its own failure texts.
export function readAsDataUrl(file, failure) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error(failure));
    reader.readAsDataURL(file);
  });
}

export function decodeImage(url, failure) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(failure));
    img.src = url;
  });
}
