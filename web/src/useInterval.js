import { useEffect, useRef } from 'react';

// Calls callback once when the component is first shown, then every delay milliseconds while it
// stays shown (no repetition for a delay of null). Each call runs the callback of the latest
// drawing; work that callback starts isn't awaited, so slow requests may overlap.
export default function useInterval(callback, delay) {
  const latest = useRef(callback);

  useEffect(() => {
    latest.current = callback;
  });

  useEffect(() => {
    latest.current();
  }, []);

  useEffect(() => {
    if (delay === null || delay === undefined) return undefined;
    const id = setInterval(() => latest.current(), delay);
    return () => clearInterval(id);
  }, [delay]);
}
