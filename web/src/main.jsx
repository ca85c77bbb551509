import { createRoot } from 'react-dom/client';
import { fillI18n } from './I18n';
import { setLocale } from './readings';
import './http';
import './index.css';
import App from './App';

// Translations first, then the request base (by the import of ./http above), then the page.
// The document's language is the one the page shows, for screen readers, hyphenation and fonts.
document.documentElement.lang = fillI18n();
setLocale(document.documentElement.lang, navigator.language);
createRoot(document.getElementById('root')).render(<App />);
